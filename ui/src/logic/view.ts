// The decisions of the main window: filters, search, sorting, selection, keys, paste and drops.
import type { Category, Download, DownloadTick } from "../types";
import { CATEGORIES } from "../types";
import { count_of, display_name, is_active, is_finished, merge_tick_item, percent_of } from "./format";

export type Group = "all" | "unfinished" | "finished" | "queue:main" | "queue:scheduled";
export interface Filter { group: Group; cat?: Category | null }
export type SortKey = "added" | "name" | "size" | "status" | "progress";

export const SORT_KEYS: { key: SortKey; label: string }[] = [
  { key: "added", label: "Date added" },
  { key: "name", label: "Name" },
  { key: "size", label: "Size" },
  { key: "status", label: "Status" },
  { key: "progress", label: "Progress" },
];

export function matches_group(d: Download, group: Group): boolean {
  switch (group) {
    case "all":
      return true;
    case "unfinished":
      return !is_finished(d.status);
    case "finished":
      return is_finished(d.status);
    case "queue:scheduled":
      return d.queue === "scheduled" && !is_finished(d.status);
    default:
      return d.queue !== "scheduled" && !is_finished(d.status);
  }
}

export function matches_filter(d: Download, filter: Filter): boolean {
  return matches_group(d, filter.group) && (!filter.cat || d.category === filter.cat);
}

function matches_search(d: Download, q: string): boolean {
  return [d.title, d.fileName, d.url, d.description].some((f) => (f ?? "").toLowerCase().includes(q));
}

const collator = new Intl.Collator();

function compare(a: Download, b: Download, key: SortKey): number {
  switch (key) {
    case "added": {
      const act = Number(is_active(b.status)) - Number(is_active(a.status));
      return act || b.createdAt - a.createdAt;
    }
    case "name":
      return collator.compare(display_name(a), display_name(b));
    case "size":
      return b.total - a.total;
    case "status":
      return collator.compare(a.status, b.status);
    case "progress":
      return percent_of(b.done, b.total) - percent_of(a.done, a.total);
  }
}

export function visible_rows(rows: Download[], filter: Filter, search: string, sort: SortKey): Download[] {
  const q = search.trim().toLowerCase();
  const kept = rows.filter((d) => matches_filter(d, filter) && (!q || matches_search(d, q)));
  // Array.prototype.sort is stable, so equal rows keep the list order.
  return kept.sort((a, b) => compare(a, b, sort));
}

const GROUP_HEADINGS: Record<Group, string> = {
  all: "All downloads",
  unfinished: "Unfinished",
  finished: "Finished",
  "queue:main": "Main queue",
  "queue:scheduled": "Scheduled queue",
};

export function list_heading(filter: Filter): string {
  return filter.cat ? filter.cat : GROUP_HEADINGS[filter.group];
}

export function count_line(visible: number, selected: number): string {
  const base = count_of(visible, "item");
  return selected > 1 ? `${base} · ${selected} selected` : base;
}

// Upserts replace in place; an unknown id goes to the front.
export function apply_upsert(rows: Download[], d: Download): Download[] {
  const i = rows.findIndex((r) => r.id === d.id);
  if (i < 0) return [d, ...rows];
  const next = rows.slice();
  next[i] = d;
  return next;
}

export const apply_removed = (rows: Download[], id: string): Download[] => rows.filter((r) => r.id !== id);

// ---- keys, paste and drops ----

export type KeyAction = "add" | "search" | "select_all" | "remove" | null;
export interface KeyInput { key: string; ctrl: boolean; in_field: boolean; has_targets: boolean }

// in_field: the focus is in a text input, a text area or a select.
export function key_action(k: KeyInput): KeyAction {
  const key = k.key.toLowerCase();
  if (k.ctrl && key === "n") return "add";
  if (k.ctrl && key === "f") return "search";
  if (k.ctrl && key === "a" && !k.in_field) return "select_all";
  if (!k.ctrl && k.key === "Delete" && !k.in_field && k.has_targets) return "remove";
  return null;
}

const LINK_START = /^(https?:|magnet:)/i;

// A pasted text that opens the add dialog, or null.
export function pasted_link(text: string, in_text_field: boolean, dialog_open: boolean): string | null {
  if (in_text_field || dialog_open) return null;
  const t = text.trim();
  return LINK_START.test(t) ? t : null;
}

export function dropped_torrent(paths: string[]): string | null {
  return paths.find((p) => p.toLowerCase().endsWith(".torrent")) ?? null;
}

// A link dragged from another program: uri-list first, else plain text; the first line is used.
export function dropped_link(uri_list: string, plain: string): string | null {
  const text = (uri_list || plain).trim();
  if (!LINK_START.test(text)) return null;
  return text.split(/\r?\n/)[0].trim();
}

// ---- selection ----

export interface Selection { ids: Set<string>; anchor: string | null }

// A filter or a search that hides a row takes it out of the selection, as a file manager does:
// nothing the user cannot see is acted on. The same selection comes back when nothing was hidden.
export function keep_shown(sel: Selection, order: readonly string[]): Selection {
  if (sel.ids.size === 0 && sel.anchor === null) return sel;
  const shown = new Set(order);
  let hidden = sel.anchor !== null && !shown.has(sel.anchor);
  for (const id of sel.ids) if (!shown.has(id)) hidden = true;
  if (!hidden) return sel;
  return { ids: new Set([...sel.ids].filter((id) => shown.has(id))), anchor: sel.anchor !== null && shown.has(sel.anchor) ? sel.anchor : null };
}

export function click_row(sel: Selection, visible: Download[], id: string, mods: { shift: boolean; ctrl: boolean }): Selection {
  if (mods.shift && sel.anchor !== null) {
    const a = visible.findIndex((d) => d.id === sel.anchor);
    const b = visible.findIndex((d) => d.id === id);
    if (a >= 0 && b >= 0) {
      const [lo, hi] = a < b ? [a, b] : [b, a];
      return { ids: new Set(visible.slice(lo, hi + 1).map((d) => d.id)), anchor: sel.anchor };
    }
  }
  if (mods.ctrl) {
    const ids = new Set(sel.ids);
    if (ids.has(id)) ids.delete(id);
    else ids.add(id);
    return { ids, anchor: id };
  }
  if (sel.ids.size === 1 && sel.ids.has(id)) return { ids: new Set(), anchor: id };
  return { ids: new Set([id]), anchor: id };
}

// Keys that move the focus in the list carry the selection with it, as in a file manager: the
// row the focus reaches becomes the selection and the anchor; with Shift the rows from the anchor
// (or, without one, the row the focus left) to it; with Ctrl alone only the focus moves.
export function key_select(sel: Selection, visible: Download[], from: string, to: string, mods: { shift: boolean; ctrl: boolean }): Selection {
  if (mods.shift) {
    const anchor = sel.anchor !== null && visible.some((d) => d.id === sel.anchor) ? sel.anchor : from;
    const a = visible.findIndex((d) => d.id === anchor);
    const b = visible.findIndex((d) => d.id === to);
    if (a >= 0 && b >= 0) {
      const [lo, hi] = a < b ? [a, b] : [b, a];
      return { ids: new Set(visible.slice(lo, hi + 1).map((d) => d.id)), anchor };
    }
  }
  if (mods.ctrl) return sel;
  return { ids: new Set([to]), anchor: to };
}

// What the keys and the list's remove act on: the selected rows that the list shows, in its
// order. A row selected before a search or a filter hid it is left alone.
export function marked_visible(visible: Download[], ids: Set<string>): Download[] {
  return ids.size ? visible.filter((d) => ids.has(d.id)) : [];
}

// What Delete acts on: the marked rows; with none marked, the row the keyboard is on (the one the
// list draws its focus ring on), as the arrows move from it, unless that row is already on its
// way out of the list.
export function key_targets(marked: Download[], visible: Download[], ring: string | null, leaving: ReadonlySet<string>): Download[] {
  if (marked.length || ring === null || leaving.has(ring)) return marked;
  return visible.filter((d) => d.id === ring);
}

// Right click: the selection when the row is in it, else the row alone (which becomes the selection).
export function menu_targets(sel: Selection, rows: Download[], id: string): { targets: Download[]; selection: Selection } {
  if (sel.ids.has(id)) return { targets: rows.filter((r) => sel.ids.has(r.id)), selection: sel };
  return { targets: rows.filter((r) => r.id === id), selection: { ids: new Set([id]), anchor: id } };
}

// Ids of rows that have left the list may stay selected; only present rows count.
export function selected_rows(held: { list: Download[]; index: Map<string, number> }, ids: Set<string>): Download[] {
  const out: Download[] = [];
  for (const id of ids) {
    const i = held.index.get(id);
    if (i !== undefined) out.push(held.list[i]);
  }
  return out;
}

// ---- action eligibility ----

export const can_resume = (d: Download): boolean => !is_active(d.status) && !is_finished(d.status);
export const can_stop = (d: Download): boolean => is_active(d.status) || d.status === "queued";
export const in_scheduled = (d: Download): boolean => d.queue === "scheduled" && !is_finished(d.status);

// ---- side bar ----

export interface NavEntry { group: Group; cat?: Category }

export function nav_count(rows: Download[], entry: NavEntry): number {
  return rows.filter((d) => matches_filter(d, entry)).length;
}

const GROUPS: Group[] = ["all", "unfinished", "finished", "queue:main", "queue:scheduled"];
export const nav_key = (e: NavEntry): string => `${e.group}|${e.cat ?? ""}`;

// Every side-bar count in one pass over the list, without building strings per row: long
// lists tick twice a second.
export function nav_counts(rows: Download[]): Map<string, number> {
  const per_cat = CATEGORIES.length + 1;
  const cat_index = new Map<string, number>(CATEGORIES.map((c, i) => [c, i + 1]));
  const table = new Int32Array(GROUPS.length * per_cat);
  for (const d of rows) {
    const c = cat_index.get(d.category) ?? -1;
    GROUPS.forEach((g, gi) => {
      if (!matches_group(d, g)) return;
      table[gi * per_cat] += 1;
      if (c > 0) table[gi * per_cat + c] += 1;
    });
  }
  const counts = new Map<string, number>();
  GROUPS.forEach((g, gi) => {
    counts.set(`${g}|`, table[gi * per_cat]);
    CATEGORIES.forEach((c, ci) => counts.set(`${g}|${c}`, table[gi * per_cat + ci + 1]));
  });
  return counts;
}

export function same_counts(a: Map<string, number>, b: Map<string, number>): boolean {
  if (a.size !== b.size) return false;
  for (const [k, v] of a) if (b.get(k) !== v) return false;
  return true;
}

const ALWAYS_LISTED: ReadonlySet<string> = new Set(["Video", "Music", "Documents", "Programs", "Compressed"]);

export function branch_categories(counts: Map<string, number>, group: Group): Category[] {
  return CATEGORIES.filter((c) => {
    if (group === "all" && c === "Torrents") return false;
    return ALWAYS_LISTED.has(c) || (counts.get(nav_key({ group, cat: c })) ?? 0) > 0;
  });
}

export const same_filter = (a: Filter, b: NavEntry): boolean => a.group === b.group && (a.cat ?? null) === (b.cat ?? null);

// ---- speed limiter and speed card ----

export function limiter_toggle(current_kbps: number, remembered: number): { value: number; remembered: number } {
  const value = current_kbps !== 0 ? 0 : remembered || 1024;
  return { value, remembered: value !== 0 ? value : remembered };
}

export function push_sample(samples: number[], rows: Download[]): number[] {
  const sum = rows.reduce((s, d) => s + (is_active(d.status) ? d.speed || 0 : 0), 0);
  // A graph that would not change stays the same array: the view is then not drawn again every
  // second while nothing moves.
  if (samples.every((v) => v === sum)) return samples;
  return [...samples.slice(1), sum];
}

export function sparkline_points(samples: number[]): [number, number][] {
  const n = samples.length;
  const m = Math.max(1, ...samples);
  return samples.map((v, i) => [(i / Math.max(1, n - 1)) * 180, 34 - (v / m) * 31 - 1.5]);
}

// ---- menu placement ----

export function menu_position(x: number, y: number, items: number, width: number, height: number): { x: number; y: number } {
  return { x: Math.min(x, width - 230), y: Math.min(y, height - items * 34 - 20) };
}

// ---- the held list ----

// shape counts changes that can move rows between filters or in the "added" order (anything
// but live figures), so that long lists re-sort and re-count only when it moves. index gives
// each id's place in list; ticks never change places.
export interface RowsState { list: Download[]; shape: number; index: Map<string, number> }

export function held_rows(list: Download[], shape: number): RowsState {
  return { list, shape, index: new Map(list.map((d, i) => [d.id, i])) };
}

export function apply_tick(state: RowsState, items: DownloadTick[]): RowsState {
  let list: Download[] | null = null;
  let moved = false;
  for (const t of items) {
    const i = state.index.get(t.id);
    if (i === undefined) continue;
    list ??= state.list.slice();
    const row = list[i];
    const merged = merge_tick_item(row, t);
    if (merged.status !== row.status) moved = true;
    list[i] = merged;
  }
  if (!list) return state;
  return { list, shape: moved ? state.shape + 1 : state.shape, index: state.index };
}

// Sorting by size or progress follows the live figures; the other orders only the shape.
export const order_follows_ticks = (sort: SortKey): boolean => sort === "size" || sort === "progress";
