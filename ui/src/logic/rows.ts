// What a download row and the details pane show, derived from the record alone.
import type { Download, DownloadStatus, Schedule } from "../types";
import {
  format_eta, format_finished_time, format_size, format_speed, is_active, is_finished, minutes_to_clock, percent_of,
} from "./format";

export const STATUS_LABELS: Record<DownloadStatus, string> = {
  queued: "Queued",
  probing: "Starting",
  downloading: "Downloading",
  merging: "Merging",
  verifying: "Verifying",
  paused: "Paused",
  completed: "Completed",
  failed: "Failed",
  seeding: "Seeding",
};

export const status_label = (s: string): string => STATUS_LABELS[s as DownloadStatus] ?? s;

export function row_progress(d: Download): number {
  return is_finished(d.status) ? 100 : percent_of(d.done, d.total);
}

export type BarState = "active" | "done" | "failed" | "paused" | null;

export function bar_state(d: Download): BarState {
  if (is_active(d.status)) return "active";
  if (is_finished(d.status)) return "done";
  if (d.status === "failed") return "failed";
  if (d.status === "paused") return "paused";
  return null;
}

// The label of a downloading row with a known total carries its percentage: one decimal under 10.
export function status_text(d: Download): string {
  const label = status_label(d.status);
  if (d.status !== "downloading" || !d.total) return label;
  const p = row_progress(d);
  return `${label} ${p < 10 ? p.toFixed(1) : p.toFixed(0)}%`;
}

export type MetaItem =
  | { kind: "status"; text: string }
  | { kind: "text"; text: string }
  | { kind: "description"; text: string }
  | { kind: "verified"; text: string };

const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

const on_day = (days: number[]) => (day: number) => !days.length || days.includes(day);

// Whether the scheduler's window is open at `minute` of `weekday` (0 Sunday), as the download
// manager decides it. A window across midnight belongs to the day it starts: "Fridays 22:00-02:00"
// runs from Friday 22:00 to Saturday 02:00, and is shut on Friday before 02:00.
export function schedule_open(schedule: Schedule, weekday: number, minute: number): boolean {
  if (!schedule.enabled) return false;
  const { startMinute: start, stopMinute: stop } = schedule;
  const on = on_day(schedule.days);
  if (start <= stop) return start <= minute && minute < stop && on(weekday);
  if (minute >= start) return on(weekday);
  if (minute < stop) return on((weekday + 6) % 7);
  return false;
}

// When a row of the scheduled queue starts, as its meta line says it: the scheduler's window, open
// now or the next time it opens on one of its days (every day when none is chosen), in local time.
export function scheduled_text(schedule: Schedule | null | undefined, now: number): string {
  if (!schedule) return "Scheduled";
  if (!schedule.enabled) return "Scheduled · scheduler off";
  const { startMinute: start, stopMinute: stop, days } = schedule;
  // A window that ends where it begins never opens.
  if (start === stop) return "Scheduled";
  const on = on_day(days);
  const t = new Date(now);
  const minute = t.getHours() * 60 + t.getMinutes();
  if (schedule_open(schedule, t.getDay(), minute)) return `Scheduled · open until ${minutes_to_clock(stop)}`;
  for (let ahead = 0; ahead <= 7; ahead++) {
    if (ahead === 0 && minute >= start) continue;
    const day = new Date(t.getFullYear(), t.getMonth(), t.getDate() + ahead);
    if (!on(day.getDay())) continue;
    const when = ahead === 0 ? "" : ahead === 1 ? "tomorrow " : `${WEEKDAYS[day.getDay()]} `;
    return `Scheduled · from ${when}${minutes_to_clock(start)}`;
  }
  return "Scheduled";
}

export function meta_items(d: Download, now: number = Date.now(), schedule?: Schedule | null): MetaItem[] {
  const items: MetaItem[] = [{ kind: "status", text: status_text(d) }];
  const finished = is_finished(d.status);
  const active = is_active(d.status);
  const add = (text: string) => items.push({ kind: "text", text });
  if (finished) add(format_size(d.total));
  else if (d.total) add(`${format_size(d.done)} / ${format_size(d.total)}`);
  else if (d.done) add(format_size(d.done));
  if (active && d.speed > 0) add(format_speed(d.speed));
  if (active && d.eta !== null && d.eta !== undefined) add(`${format_eta(d.eta)} left`);
  if (active && d.kind === "http" && d.connections > 0) add(`${d.connections} conn`);
  if (d.kind === "torrent" && d.peers !== null && d.peers !== undefined && !finished) add(`${d.peers} peers`);
  if (d.media?.label) add(d.media.label);
  if (d.queue === "scheduled" && !finished) add(scheduled_text(schedule, now));
  if (finished) add(format_finished_time(d.finishedAt, now));
  if (d.description) items.push({ kind: "description", text: `“${d.description}”` });
  if (d.checksum?.ok === true) items.push({ kind: "verified", text: "✓ verified" });
  return items;
}

export interface RowButton { name: "open" | "folder" | "stop" | "retry" | "resume"; label: string }

export function row_buttons(d: Download): RowButton[] {
  if (is_finished(d.status)) return [{ name: "open", label: "Open" }, { name: "folder", label: "Open folder" }];
  if (is_active(d.status) || d.status === "queued") return [{ name: "stop", label: "Stop" }];
  if (d.status === "failed") return [{ name: "retry", label: "Retry" }];
  return [{ name: "resume", label: "Resume" }];
}

// Blocks of the connections map, in percent of the bar's width.
export function connection_blocks(d: Download): { left: number; width: number }[] {
  if (!d.total) return [];
  const segs = d.segments?.length ? d.segments : [{ start: 0, end: d.total - 1, pos: d.done }];
  return segs.map((s) => ({
    left: (s.start / d.total) * 100,
    width: (Math.max(0, s.pos - s.start) / d.total) * 100,
  }));
}

export const shows_connections_map = (d: Download): boolean => d.kind === "http" && d.total > 0 && d.status !== "completed";

export function size_detail(total: number): string {
  return total ? `${format_size(total)} (${total.toLocaleString()} bytes)` : format_size(total);
}

export function engine_cell(d: Download): { label: string; value: string } {
  if (d.checksum?.actual) return { label: d.checksum.algo.toUpperCase(), value: `${d.checksum.actual.slice(0, 16)}…` };
  if (d.kind === "http") return { label: "Engine", value: `Segmented · ${d.maxConnections} max` };
  if (d.kind === "media") return { label: "Engine", value: "Video engine" };
  return { label: "Engine", value: "BitTorrent" };
}

// The description is sent when its trimmed text differs from what is stored.
export function description_change(stored: string | null | undefined, typed: string): string | null {
  const t = typed.trim();
  return t === (stored ?? "") ? null : t;
}

// Approximate drawn height of a row, used to window very long lists.
export function row_height(d: Download): number {
  let h = 12 * 2 + 2 + 19 + 3 + 16 + 8;
  if (!is_finished(d.status)) h += 12;
  if (d.error) h += 20;
  return h;
}

// Which rows of a long list to draw: those within margin of the viewport. offsets[i] is the top
// of row i, offsets[n] the height of the whole list.
export function window_slice(offsets: ArrayLike<number>, top: number, height: number, margin: number): { start: number; end: number; before: number; after: number } {
  const n = offsets.length - 1;
  let lo = 0, hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] < top - margin) lo = mid + 1;
    else hi = mid;
  }
  let end = lo;
  while (end < n && offsets[end] < top + height + margin) end++;
  return { start: lo, end, before: offsets[lo], after: offsets[n] - offsets[end] };
}

// The scroll position that brings a row wholly into the list's view with the least move (its top
// first when it is taller than the view); `top` is the row's place in the scrolled content.
export function reveal_scroll(scroll: number, view: number, top: number, height: number): number {
  if (top < scroll) return top;
  if (top + height > scroll + view) return Math.min(top, top + height - view);
  return scroll;
}

// Whether a row lies wholly inside the view.
export const in_view = (scroll: number, view: number, top: number, height: number): boolean =>
  top >= scroll && top + height <= scroll + view;
