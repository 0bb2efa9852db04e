// The decisions of the small windows: the confirm and done popups and the downloads widget.
import type { Download, DownloadTick, Settings } from "../types";
import { checksum_mismatch, display_name, format_eta, format_size, format_speed, is_active, is_finished, merge_tick_item, MISMATCH_TITLE, percent_of } from "./format";
import { join_path } from "./paths";

// ---- confirm popup ----

export interface Staged {
  name: string; dir: string; kind: string; category: string; title: string; url: string;
  size: number | null; formatLabel: string | null; thumbnail?: string | null;
}

// Where a download of the category would go by the user's settings.
export function folder_for(settings: Settings | null, category: string, current: string): string {
  if (!settings) return current;
  if (settings.sortIntoCategories === true) {
    const dirs = (settings.categoryDirs ?? {}) as Record<string, string>;
    return dirs[category.toLowerCase()] || join_path(settings.downloadDir, category);
  }
  return settings.downloadDir;
}

export interface ConfirmOptions { fileName: string | null; description: string | null; rememberDir: boolean }

export function confirm_options(staged: Staged | null, name: string, description: string, remember: boolean): ConfirmOptions {
  const n = name.trim();
  const d = description.trim();
  return {
    fileName: n !== "" && n !== staged?.name ? n : null,
    description: d === "" ? null : d,
    rememberDir: remember,
  };
}

export function host_of(url: string): string {
  try {
    const h = new URL(url).hostname;
    return h.startsWith("www.") ? h.slice(4) : h;
  } catch {
    return "";
  }
}

export function staged_meta(s: Staged): string {
  const size = s.size ? format_size(s.size) : s.kind === "torrent" ? "Torrent" : s.kind === "media" ? "Video" : "Size unknown until started";
  return [size, s.formatLabel ?? "", host_of(s.url)].filter(Boolean).join(" · ");
}

// The queue of staged requests waiting behind the one on screen, as the native side reports it.
export function queue_text(waiting: number): string {
  return waiting > 0 ? `1 of ${waiting + 1}` : "";
}

// The id (and the number waiting behind it) from a route text or a "confirm:add" payload.
export function route_id(route: unknown): { id: string; waiting: number | null } {
  if (typeof route === "string") {
    const q = route.indexOf("?");
    const params = new URLSearchParams(q < 0 ? "" : route.slice(q + 1));
    const w = params.get("waiting");
    return { id: params.get("id") ?? "", waiting: w !== null && /^\d+$/.test(w) ? Number(w) : null };
  }
  if (route && typeof route === "object") {
    const r = route as { id?: unknown; waiting?: unknown };
    return { id: typeof r.id === "string" ? r.id : "", waiting: typeof r.waiting === "number" ? r.waiting : null };
  }
  return { id: "", waiting: null };
}

// Following the started download: the status the record or an event last reported wins over a
// tick's, for the states a tick must not undo.
export interface Follow { record: Download; live: Download | null; memory: string }

const STICKY = new Set(["paused", "completed", "failed"]);

export function follow_tick(f: Follow, items: DownloadTick[]): Follow {
  const item = items.find((t) => t.id === f.record.id);
  if (!item) return f;
  const status = (STICKY.has(f.memory) ? f.memory : item.status) as Download["status"];
  return { ...f, live: { ...(f.live ?? f.record), ...item, status } };
}

export function follow_upsert(f: Follow, d: Download): Follow {
  if (d.id !== f.record.id) return f;
  return { record: d, memory: d.status, live: f.live ? { ...f.live, status: d.status } : null };
}

export function follow_completed(f: Follow, d: Download): Follow {
  if (d.id !== f.record.id) return f;
  return {
    record: d, memory: "completed",
    live: f.live ? { ...f.live, status: "completed", done: d.total, total: d.total } : null,
  };
}

export interface Progress {
  status: string; finished: boolean; paused: boolean; total: number; done: number; speed: number; progress: number;
  eta: number | null; links: string; resume: string;
  // Finished, and the file's digest is not the one the user gave.
  mismatch: boolean;
}

export function progress_of(f: Follow): Progress {
  const { record, live } = f;
  const status = live?.status ?? record.status;
  const finished = is_finished(status);
  const pick = (k: "total" | "done" | "speed"): number => (live?.[k] ?? record[k] ?? 0) as number;
  const total = pick("total");
  const done = pick("done");
  const links = record.kind === "torrent"
    ? `${live?.peers ?? record.peers ?? 0} peers`
    : `${live?.connections ?? record.connections ?? 0} conn`;
  const resume = record.kind === "http" ? (record.resumable ? "resumable" : "no resume") : "resumable";
  return {
    status, finished, paused: status === "paused", total, done, speed: pick("speed"),
    progress: finished ? 100 : percent_of(done, total), eta: live?.eta ?? null, links, resume,
    mismatch: finished && checksum_mismatch(record),
  };
}

// The bold part and the rest of the progress line.
export function progress_line(p: Progress): { bold: string; rest: string[]; right: string[] } {
  let bold: string;
  if (p.mismatch) bold = MISMATCH_TITLE;
  else if (p.finished) bold = "Done";
  else if (p.total) bold = `${p.progress < 10 ? p.progress.toFixed(1) : p.progress.toFixed(0)}%`;
  else if (p.done > 0) bold = format_size(p.done);
  else bold = "Starting…";
  const rest: string[] = [];
  if (!p.finished && !p.paused) {
    if (p.speed > 0) rest.push(format_speed(p.speed));
    if (p.eta !== null && p.eta !== undefined) rest.push(`${format_eta(p.eta)} left`);
  }
  if (p.paused) rest.push("Paused");
  const right: string[] = [];
  if (p.total) right.push(`${format_size(p.done)} / ${format_size(p.total)}`);
  if (!p.finished) {
    right.push(p.links);
    if (p.resume) right.push(p.resume);
  }
  return { bold, rest, right };
}

// "mismatch": finished, with a checksum that does not match.
export type StateName = "new" | "run" | "paused" | "done" | "mismatch";

export function confirm_state(f: Follow | null): StateName {
  if (!f) return "new";
  const p = progress_of(f);
  return p.mismatch ? "mismatch" : p.finished ? "done" : p.paused ? "paused" : "run";
}

export const done_state = (d: Download | null): StateName => (checksum_mismatch(d) ? "mismatch" : "done");

// The done popup's line: the size and the folder, after the word that the check failed.
export function done_line(d: Download | null): { bad: string; text: string } {
  if (!d) return { bad: "", text: "" };
  return { bad: checksum_mismatch(d) ? MISMATCH_TITLE : "", text: `${format_size(d.total)} · saved in ${d.dir}` };
}

export function confirm_title(f: Follow | null, staged: Staged | null): string {
  if (f) return display_name(f.record);
  return staged?.title || staged?.name || "Download";
}

// ---- widget ----

export const WIDGET_STATUS_LIST = ["downloading", "merging", "verifying", "probing", "queued", "paused"];
const WIDGET_STATUSES = new Set(WIDGET_STATUS_LIST);
export const in_widget = (d: Download): boolean => WIDGET_STATUSES.has(d.status);
export const WIDGET_ROWS = 8;

export function widget_upsert(rows: Download[], d: Download): Download[] {
  const i = rows.findIndex((r) => r.id === d.id);
  if (!in_widget(d)) return i < 0 ? rows : rows.filter((r) => r.id !== d.id);
  if (i < 0) return [d, ...rows];
  const next = rows.slice();
  next[i] = d;
  return next;
}

export function widget_tick(rows: Download[], items: DownloadTick[]): Download[] {
  const by = new Map(items.map((t) => [t.id, t]));
  let changed = false;
  const next = rows.map((r) => {
    const t = by.get(r.id);
    if (!t) return r;
    changed = true;
    return merge_tick_item(r, t);
  });
  return changed ? next : rows;
}

export function widget_head(rows: Download[]): { title: string; sub: string } {
  const active = rows.filter((d) => is_active(d.status));
  const speed = active.reduce((s, d) => s + (d.speed || 0), 0);
  const title = active.length ? `${active.length} downloading` : rows.length ? `${rows.length} paused / waiting` : "Velloran";
  return { title, sub: speed ? format_speed(speed) : "Idle" };
}

export function widget_line(d: Download): string {
  if (is_active(d.status)) {
    const parts: string[] = [];
    if (d.speed > 0) parts.push(format_speed(d.speed));
    if (d.total) parts.push(`${format_size(d.done)} / ${format_size(d.total)}`);
    return parts.length ? parts.join(" · ") : "Starting…";
  }
  return d.status === "paused" ? "Paused" : "Waiting";
}
