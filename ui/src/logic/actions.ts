// Actions on several rows at once: every call starts together, the first failure is shown in a
// red toast, and the summary toast (when the action has one) counts what was done.
import type { Api } from "../api";
import type { Download } from "../types";
import { error_text, is_finished } from "./format";
import type { Toast } from "./toasts";
import { can_resume, can_stop, in_scheduled } from "./view";

type ToastFn = (t: Toast) => void;

export async function run_all(calls: (() => Promise<unknown>)[], toast: ToastFn): Promise<PromiseSettledResult<unknown>[]> {
  const results = await Promise.allSettled(calls.map((c) => c()));
  const failed = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
  if (failed) toast({ title: "Error", text: error_text(failed.reason), bad: true });
  return results;
}

type A = Pick<Api, "resume" | "pause" | "remove" | "setQueue" | "redownload">;

export const resume_selection = (api: A, sel: Download[], toast: ToastFn) =>
  run_all(sel.filter(can_resume).map((d) => () => api.resume(d.id)), toast);

export const stop_selection = (api: A, sel: Download[], toast: ToastFn) =>
  run_all(sel.filter(can_stop).map((d) => () => api.pause(d.id)), toast);

export const stop_queue = (api: A, rows: Download[], toast: ToastFn) =>
  run_all(rows.filter((d) => d.queue !== "scheduled" && can_stop(d)).map((d) => () => api.pause(d.id)), toast);

export async function start_queue(api: A, rows: Download[], toast: ToastFn): Promise<void> {
  const targets = rows.filter(in_scheduled);
  await run_all(targets.map((d) => async () => {
    await api.setQueue(d.id, "main");
    await api.resume(d.id);
  }), toast);
  toast({ title: `Queue started · ${targets.length} download(s)` });
}

export async function redownload_selection(api: A, sel: Download[], toast: ToastFn): Promise<void> {
  await run_all(sel.map((d) => () => api.redownload(d.id)), toast);
  toast({ title: "Downloading again" });
}

export async function delete_completed(api: A, rows: Download[], toast: ToastFn): Promise<void> {
  const targets = rows.filter((d) => is_finished(d.status));
  const results = await run_all(targets.map((d) => () => api.remove(d.id, false)), toast);
  const removed = results.filter((r) => r.status === "fulfilled").length;
  if (removed) toast({ title: `${removed} completed removed from the list`, text: "Files stay on disk" });
}

// Files of torrents are deleted outright (they never go to the trash), so that needs a yes first.
export function needs_delete_confirm(targets: Download[], delete_files: boolean): number {
  if (!delete_files) return 0;
  return targets.filter((d) => d.kind === "torrent" && is_finished(d.status)).length;
}

// The summary names what really happened to each target whose call succeeded: a refused removal
// (a torrent once its session has stopped) keeps its row and is not counted.
export function remove_summary(targets: Download[], results: PromiseSettledResult<unknown>[], delete_files: boolean): string | null {
  let moved = 0, deleted = 0, listed = 0;
  targets.forEach((d, i) => {
    if (results[i]?.status !== "fulfilled") return;
    if (!delete_files || !is_finished(d.status)) listed += 1;
    else if (d.kind === "torrent") deleted += 1;
    else moved += 1;
  });
  const parts: string[] = [];
  if (moved) parts.push(`Moved ${moved} file(s) to the Trash`);
  if (deleted) parts.push(`Deleted the files of ${deleted} torrent(s)`);
  if (listed) parts.push(`Removed ${listed} from the list`);
  return parts.length ? parts.join(" · ") : null;
}

export async function remove_rows(api: A, targets: Download[], delete_files: boolean, toast: ToastFn): Promise<void> {
  const results = await run_all(targets.map((d) => () => api.remove(d.id, delete_files && is_finished(d.status))), toast);
  const summary = remove_summary(targets, results, delete_files);
  if (summary) toast({ title: summary });
}
