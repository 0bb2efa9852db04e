// The decisions of the batch, grabber and checksum dialogs.
import type { AddResult } from "../api";
import { count_of } from "./format";
import type { Toast } from "./toasts";

export type BatchMode = "list" | "pattern";

// What the batch dialog asks for a text: nothing for a blank one.
export function batch_request(mode: BatchMode, text: string): { command: "expand" | "extract"; arg: string } | null {
  if (text.trim() === "") return null;
  return mode === "pattern" ? { command: "expand", arg: text.trim() } : { command: "extract", arg: text };
}

export const BATCH_SHOWN = 200;

export function batch_rows(links: string[]): { shown: string[]; more: number } {
  return { shown: links.slice(0, BATCH_SHOWN), more: Math.max(0, links.length - BATCH_SHOWN) };
}

export const batch_hint = (error: string, links: number): string =>
  error ? error : links ? `${count_of(links, "link")} found` : " ";

// The entry of a batch's errors that says how many links past the most one batch takes were
// not added; it comes after the entries of the links that failed.
const NOT_ADDED = /^\d+ more links? (?:was|were) not added/;
export const over_limit = (r: AddResult): string | undefined => r.errors.find((e) => NOT_ADDED.test(e));
// The first thing worth telling about a batch: the links left out, else its first failure.
export const first_problem = (r: AddResult): string | undefined => over_limit(r) ?? r.errors[0];

export function batch_toast(r: AddResult): Toast {
  const over = over_limit(r);
  const failed = r.errors.filter((e) => e !== over);
  const k = failed.length;
  const skipped = k ? `${k} skipped: ${failed[0]}` : undefined;
  const text = over && skipped ? `${over}; ${skipped}` : over ?? skipped;
  return { title: `${count_of(r.added, "download")} added`, text, bad: r.added === 0 };
}

export const depth_label = (d: number): string => (d === 0 ? "This page" : `${d} level${d > 1 ? "s" : ""}`);

export const can_scan = (url: string): boolean => {
  const t = url.trim();
  return t.startsWith("http://") || t.startsWith("https://");
};

// The grabber's selection keeps the order in which the user chose the links.
export function toggle_in_order(sel: string[], url: string): string[] {
  return sel.includes(url) ? sel.filter((u) => u !== url) : [...sel, url];
}

export const grab_hint = (selected: number, results: number | null): string =>
  results === null ? "Finds every downloadable file linked from a page." : `${selected} of ${results} selected`;

export function verdict(ok: boolean | null | undefined): { text: string; good: boolean } | null {
  if (ok === true) return { text: "Match: the file is intact.", good: true };
  if (ok === false) return { text: "Does NOT match: the file may be corrupt or tampered with.", good: false };
  return null;
}
