// Display helpers shared by every view: sizes, speeds, times, status sets and the tick merge.
import type { Download, DownloadStatus, DownloadTick } from "../types";

const ACTIVE: ReadonlySet<string> = new Set(["downloading", "merging", "verifying", "probing"]);
const FINISHED: ReadonlySet<string> = new Set(["completed", "seeding"]);
const TICK_MAY_SET: ReadonlySet<string> = new Set([
  "downloading", "merging", "verifying", "probing", "queued", "seeding",
]);

export const is_active = (status: DownloadStatus | string): boolean => ACTIVE.has(status);
export const is_finished = (status: DownloadStatus | string): boolean => FINISHED.has(status);

// A finished download whose file was checked against the digest the user gave and did not match:
// it ended, but not well, and everything that tells of its end says so.
export const checksum_mismatch = (d: Pick<Download, "checksum"> | null | undefined): boolean => d?.checksum?.ok === false;
export const MISMATCH_TITLE = "Checksum does not match";

// "1 file", "2 files": a count with its noun in the form the count asks for.
export const count_of = (n: number, one: string, many = `${one}s`): string => `${n} ${n === 1 ? one : many}`;

const UNITS = ["KB", "MB", "GB", "TB"];

export function format_size(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes) || bytes < 0) return "—";
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  // The number of decimals is chosen before rounding: 102399 bytes reads "100.0 KB".
  const text = value >= 100 ? value.toFixed(0) : value.toFixed(1);
  return `${text} ${UNITS[unit]}`;
}

export function format_speed(bps: number | null | undefined): string {
  if (!bps) return "";
  return `${format_size(bps)}/s`;
}

export function format_eta(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return "";
  if (seconds < 60) return `${Math.max(1, Math.round(seconds))}s`;
  if (seconds < 3600) {
    const m = Math.floor(seconds / 60);
    return `${m}m ${Math.round(seconds - m * 60)}s`;
  }
  const h = Math.floor(seconds / 3600);
  if (h > 99) return "∞";
  return `${h}h ${Math.floor((seconds - h * 3600) / 60)}m`;
}

const pad2 = (n: number): string => String(n).padStart(2, "0");

export function format_duration(seconds: number | null | undefined): string {
  if (!seconds || !Number.isFinite(seconds)) return "";
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = Math.floor(seconds % 60);
  return h ? `${h}:${pad2(m)}:${pad2(s)}` : `${m}:${pad2(s)}`;
}

export function percent_of(done: number | null | undefined, total: number | null | undefined): number {
  if (!total) return 0;
  return Math.min(100, ((done ?? 0) / total) * 100);
}

export function minutes_to_clock(minutes: number): string {
  return `${pad2(Math.floor(minutes / 60))}:${pad2(Math.floor(minutes % 60))}`;
}

// A whole time as a person types it: "7:30", "07:30" or "0730"; none for anything else (a time
// still being typed such as "7" or "073", or one past 23:59).
export function typed_clock(text: string): number | null {
  const t = text.trim();
  const m = /^(\d{1,2}):(\d{2})$/.exec(t) ?? /^(\d{2})(\d{2})$/.exec(t);
  if (!m) return null;
  const hours = Number(m[1]);
  const minutes = Number(m[2]);
  return hours <= 23 && minutes <= 59 ? hours * 60 + minutes : null;
}

// Every beginning of a whole time ("", "2", "23:", "013"), made once.
let clock_starts: Set<string> | null = null;

// Whether typing on can still make the text a whole time: "2" and "013" can, "25", "9999" and
// "1:3x" cannot.
export function clock_may_grow(text: string): boolean {
  if (!clock_starts) {
    clock_starts = new Set();
    for (let h = 0; h < 24; h++) {
      for (let m = 0; m < 60; m++) {
        for (const whole of [`${h}:${pad2(m)}`, `${pad2(h)}:${pad2(m)}`, `${pad2(h)}${pad2(m)}`]) {
          for (let i = 0; i < whole.length; i++) clock_starts.add(whole.slice(0, i));
        }
      }
    }
  }
  return clock_starts.has(text.trim());
}

export const time_sentence = (label: string): string => `Type a time from 00:00 to 23:59 for ${label}, such as 07:30.`;

export function clock_to_minutes(text: string): number {
  const [h, m] = text.split(":");
  const read = (part: string | undefined): number => {
    const n = Number.parseInt(part ?? "", 10);
    return Number.isNaN(n) ? 0 : n;
  };
  return (((read(h) * 60 + read(m)) % 1440) + 1440) % 1440;
}

export function format_finished_time(ms: number | null | undefined, now: number = Date.now()): string {
  // Older records and some imports hold -1 for an unknown finish time.
  if (ms === null || ms === undefined || !Number.isFinite(ms) || ms <= 0) return "";
  const age = (now - ms) / 1000;
  if (age < 60) return "just now";
  if (age < 3600) return `${Math.floor(age / 60)} min ago`;
  if (age < 86400) return `${Math.floor(age / 3600)} h ago`;
  return new Date(ms).toLocaleDateString();
}

export function display_name(d: Pick<Download, "kind" | "title" | "fileName">): string {
  if (d.kind === "http") return d.fileName;
  return d.title ? d.title : d.fileName;
}

// A link as the page shows it: without the password of its user information. The record keeps
// the whole link for the transfer; what is shown on screen (and in a screenshot) does not.
// The address a download came from, as the user knows it: the page, else the link. A torrent
// opened from a .torrent file has no address of its own (its link names the program's own copy
// of the file), and none is shown or copied for it.
export function source_link(d: Pick<Download, "url" | "pageUrl">): string | null {
  if (d.pageUrl) return d.pageUrl;
  return d.url.startsWith("torrent-file:") ? null : d.url;
}

export function display_address(link: string): string {
  return link.replace(/^([a-z][a-z0-9+.-]*:\/\/[^/?#:@]*):[^/?#@]*@/i, "$1@");
}

export function merge_tick_item(row: Download, item: DownloadTick): Download {
  const merged: Download = { ...row, ...item };
  if (!TICK_MAY_SET.has(row.status)) merged.status = row.status;
  return merged;
}

export function error_text(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure && typeof failure === "object" && "message" in failure) {
    return String((failure as { message: unknown }).message);
  }
  return "Something went wrong";
}
