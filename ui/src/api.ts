// One method per command the page calls, each sending exactly its argument keys.
import { invoke } from "./bridge";
import type { AddRequest, Download, ProbeResult, Settings, TorrentPreview } from "./types";

const call = <T,>(command: string, args: Record<string, unknown> = {}) => invoke(command, args) as Promise<T>;
const nul = <T,>(v: T | undefined): T | null => (v === undefined ? null : v);

export interface AddResult { added: number; errors: string[] }
// Something the user must hear of about the data files (a damaged list, a save that failed);
// `serial` is new for every notice, also for one told again.
export interface Notice { serial: number; title: string; text: string }
// ytdlpSystem: the video engine is the system's package, updated by the system's package manager
// (not by the program).
export interface AppInfo { version: string; ytdlp: string | null; ytdlpSystem?: boolean; browsers: string[]; dataDir: string; platform?: string }

export const CommandApi = {
  list: () => call<Download[]>("list_downloads"),
  // Only the records with one of these ids and/or statuses, in list order: what the small
  // windows keep of a list that may hold thousands.
  listWhere: (filter: { ids?: string[]; statuses?: string[] }) =>
    call<Download[]>("list_downloads", { ids: filter.ids ?? null, statuses: filter.statuses ?? null }),
  add: (req: AddRequest) => call<unknown>("add_download", { req }),
  addMany: (reqs: AddRequest[]) => call<AddResult>("add_many", { reqs }),
  listNotices: () => call<Notice[]>("list_notices"),
  probe: (url: string, pageUrl?: string | null, forceFile?: boolean | null) =>
    call<ProbeResult>("probe_link", { url, pageUrl: nul(pageUrl), forceFile: nul(forceFile) }),
  openTorrentFile: (path: string) => call<{ stored: string; preview: TorrentPreview }>("open_torrent_file", { path }),
  pause: (id: string) => call<void>("pause", { id }),
  resume: (id: string) => call<void>("resume", { id }),
  pauseAll: () => call<void>("pause_all"),
  resumeAll: () => call<void>("resume_all"),
  remove: (id: string, deleteFile: boolean) => call<void>("remove", { id, deleteFile }),
  moveUp: (id: string) => call<void>("move_up", { id }),
  setQueue: (id: string, queue: "main" | "scheduled") => call<void>("set_queue", { id, queue }),
  verify: (id: string, algo: string, expected?: string | null) =>
    call<{ actual: string; ok: boolean | null }>("verify", { id, algo, expected: expected ? expected : null }),
  openFile: (id: string) => call<void>("open_file", { id }),
  showInFolder: (id: string) => call<void>("show_in_folder", { id }),
  getSettings: () => call<Settings>("get_settings"),
  setSettings: (settings: Settings) => call<Settings>("set_settings", { settings }),
  expandBatch: (pattern: string) => call<string[]>("expand_batch", { pattern }),
  extractLinks: (text: string) => call<string[]>("extract_links", { text }),
  clipboardRead: () => call<string>("clipboard_read"),
  clipboardWrite: (text: string) => call<void>("clipboard_write", { text }),
  grabSite: (url: string, depth: number, sameSite: boolean, types: string) =>
    call<{ url: string; name: string; ext: string; foundOn: string }[]>("grab_site", { url, depth, sameSite, types }),
  checkUpdate: () => call<{ available: boolean; latest: string; current: string; notes: string }>("check_update"),
  installUpdate: () => call<void>("install_update"),
  appInfo: () => call<AppInfo>("app_info"),
  updateVideoEngine: () => call<string>("update_video_engine"),
  openWebsite: (page: "help" | "privacy" | "extension") => call<void>("open_website", { page }),
  revealExtensionFolder: () => call<void>("reveal_extension_folder"),
  extensionFolder: () => call<string>("extension_folder"),
  pendingAdd: (id: string) => call<Record<string, unknown>>("pending_add", { id }),
  confirmAdd: (id: string, dir: string, startPaused: boolean, fileName?: string | null, description?: string | null, rememberDir?: boolean) =>
    call<Download>("confirm_add", { id, dir, startPaused, fileName: nul(fileName), description: nul(description), rememberDir: rememberDir ?? false }),
  cancelAdd: (id: string) => call<void>("cancel_add", { id }),
  pickFolder: (start?: string | null) => call<string | null>("pick_folder", { start: nul(start) }),
  fitWindow: (height: number) => call<void>("fit_window", { height: Math.round(height) }),
  closePopup: () => call<void>("close_popup"),
  minimizePopup: () => call<void>("minimize_popup"),
  openMain: () => call<void>("open_main"),
  suppressCompletePopup: () => call<void>("suppress_complete_popup"),
  openWith: (id: string) => call<void>("open_with", { id }),
  exportList: (path: string, ids?: string[] | null) => call<number>("export_list", { path, ids: nul(ids) }),
  importList: (path: string) => call<AddResult>("import_list", { path }),
  redownload: (id: string) => call<void>("redownload", { id }),
  setDescription: (id: string, description: string) => call<void>("set_description", { id, description }),
};

export type Api = typeof CommandApi;

// The whole record is written back, so read it fresh first and change only what the user
// changed: a value changed meanwhile in another window is not reverted.
export async function update_settings(api: Pick<Api, "getSettings" | "setSettings">, change: Partial<Settings>): Promise<Settings> {
  const current = await api.getSettings();
  return api.setSettings({ ...current, ...change });
}
