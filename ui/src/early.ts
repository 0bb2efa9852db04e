// The main window asks for its list as the page starts, while the first frame is still being
// built: with thousands of downloads the answer takes a few hundred milliseconds to write, send
// and parse, and the view would otherwise only ask once it is on screen. Changes to the list
// announced before the view listens are kept, in their order, and handed over with the answer.
import { CommandApi } from "./api";
import { listen_event, type EventHandler, type Unlisten } from "./bridge";
import { apply_theme } from "./theme";
import type { Download, Settings } from "./types";

export const LIST_EVENTS = ["download:upsert", "download:removed", "downloads:tick"] as const;
export type ListEvent = (typeof LIST_EVENTS)[number];

export interface EarlyList {
  list: Promise<Download[]>;
  // What the list's events said meanwhile, oldest first.
  events: [ListEvent, unknown][];
}

let early: (EarlyList & { stop: Promise<Unlisten>[]; taken: boolean }) | null = null;

export function ask_list_early(): void {
  const events: [ListEvent, unknown][] = [];
  const kept: { taken: boolean } = { taken: false };
  const keep = (event: ListEvent): EventHandler => (payload) => {
    if (!kept.taken) events.push([event, payload]);
  };
  // Listening first: whatever changes after the list is written is then among the events.
  const stop = LIST_EVENTS.map((event) => listen_event(event, keep(event)));
  const list = CommandApi.list();
  // Nobody may take it (another view); an unhandled refusal must not surface then.
  list.catch(() => undefined);
  early = Object.assign(kept, { list, events, stop });
}

// The early answer and the events kept with it, once; null when none was asked for.
export function take_early_list(): EarlyList | null {
  const e = early;
  early = null;
  if (!e) return null;
  e.taken = true;
  for (const s of e.stop) void s.then((un) => un()).catch(() => undefined);
  return { list: e.list, events: e.events };
}

// The main window's first frame already knows the palette and whether the welcome of a first run
// covers it: the page is drawn once the settings are read (the window meanwhile shows the colour
// the program painted it with). A first run's page is the welcome's navy until the welcome is
// drawn over it, whatever the palette. A failed read draws the main view in the light palette.
let first_settings: Settings | null = null;

export async function read_settings_first(get: () => Promise<Settings> = CommandApi.getSettings): Promise<void> {
  try {
    first_settings = await get();
  } catch {
    first_settings = null;
  }
  apply_theme(first_settings?.theme ?? "light");
  if (first_settings && first_settings.onboardingDone !== true) document.documentElement.setAttribute("data-welcome", "");
}

// The welcome is over: the page shows its palette's background again.
export function end_welcome_background(): void {
  document.documentElement.removeAttribute("data-welcome");
}

// The settings read before the first frame, once; null when none were read.
export function take_first_settings(): Settings | null {
  const s = first_settings;
  first_settings = null;
  return s;
}
