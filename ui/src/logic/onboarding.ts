// The first-run welcome and the update check that follows the main view's first draw.
import type { Api } from "../api";
import type { Settings } from "../types";
import type { UpdateInfo } from "./settings";

export const STEPS = 5;

export const shows_onboarding = (s: Settings | null): boolean => !!s && s.onboardingDone !== true;
export const shows_back_and_skip = (step: number): boolean => step >= 1 && step <= 3;

export function primary_label(step: number): string {
  if (step === 0) return "Get started";
  if (step === STEPS - 1) return "Start downloading";
  return "Continue";
}

// Saves the copy as done; when saving fails the main view still keeps what was chosen.
export async function finish_onboarding(api: Pick<Api, "setSettings">, copy: Settings): Promise<Settings> {
  const sent = { ...copy, onboardingDone: true };
  try {
    return await api.setSettings(sent);
  } catch {
    return sent;
  }
}

export const UPDATE_DELAY_MS = 2500;

// One check per life of the page; only an available update opens the dialog.
export async function check_once(api: Pick<Api, "checkUpdate">, state: { done: boolean }): Promise<UpdateInfo | null> {
  if (state.done) return null;
  state.done = true;
  try {
    const r = await api.checkUpdate();
    return r.available ? r : null;
  } catch {
    return null;
  }
}
