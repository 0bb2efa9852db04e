import { describe, expect, it } from "vitest";
import {
  window_slice, connection_blocks, description_change, engine_cell, meta_items, row_buttons, scheduled_text, status_text, bar_state,
  size_detail,
} from "../src/logic/rows";
import type { Schedule } from "../src/types";
import { dl } from "./fixtures";

const MiB = 1024 * 1024;
const texts = (d: ReturnType<typeof dl>) => meta_items(d, 10_000_000).map((i) => i.text);

describe("row meta line", () => {
  it.each<[string, Parameters<typeof dl>[0], string[]]>([
    ["downloading without total", { status: "downloading", done: 5 * MiB, speed: 2048, connections: 4 }, ["Downloading", "5.0 MB", "2.0 KB/s", "4 conn"]],
    ["downloading with eta", { status: "downloading", done: 1, total: 1000, speed: 10, eta: 125 }, ["Downloading 0.1%", "1 B / 1000 B", "10 B/s", "2m 5s left"]],
    ["seeding torrent", { kind: "torrent", status: "seeding", total: 2048, done: 2048, peers: 3, finishedAt: 10_000_000 }, ["Seeding", "2.0 KB", "just now"]],
    ["paused torrent in the scheduled queue", { kind: "torrent", status: "paused", peers: 0, queue: "scheduled", media: { label: "MP3" } }, ["Paused", "0 peers", "MP3", "Scheduled"]],
    ["verified with description", { status: "completed", total: 1, finishedAt: 10_000_000, description: "note", checksum: { algo: "sha256", ok: true } }, ["Completed", "1 B", "just now", "“note”", "✓ verified"]],
  ])("%s", (_n, over, expected) => expect(texts(dl(over))).toEqual(expected));

  it.each<[number, string]>([[996, "Downloading 10.0%"], [1000, "Downloading 10%"], [56, "Downloading 0.6%"]])(
    "%s of 10000 → %s", (done, t) => expect(status_text(dl({ status: "downloading", done, total: 10000 }))).toBe(t));
});

describe("when a scheduled row starts", () => {
  // Local times: Wednesday 2026-06-10 at 14:20.
  const wed = new Date(2026, 5, 10, 14, 20).getTime();
  const window = (over: Partial<Schedule>): Schedule => ({ enabled: true, startMinute: 90, stopMinute: 360, days: [], whenDone: "none", ...over });
  it.each<[string, Schedule | null, string]>([
    ["later today", window({ startMinute: 22 * 60, stopMinute: 23 * 60 }), "Scheduled · from 22:00"],
    ["today's window is over: tomorrow", window({}), "Scheduled · from tomorrow 01:30"],
    ["open now", window({ startMinute: 14 * 60, stopMinute: 15 * 60 + 30 }), "Scheduled · open until 15:30"],
    ["open now, over midnight", window({ startMinute: 13 * 60, stopMinute: 60 }), "Scheduled · open until 01:00"],
    ["open hours, but not on this day", window({ startMinute: 14 * 60, stopMinute: 15 * 60, days: [1, 5] }), "Scheduled · from Fri 14:00"],
    ["only on Wednesdays, today's is over: a week on", window({ days: [3] }), "Scheduled · from Wed 01:30"],
    ["the scheduler is off", window({ enabled: false }), "Scheduled · scheduler off"],
    ["a window that never opens", window({ startMinute: 600, stopMinute: 600 }), "Scheduled"],
    ["the settings not read yet", null, "Scheduled"],
  ])("%s", (_n, schedule, text) => expect(scheduled_text(schedule, wed)).toBe(text));

  // Early-morning hours of a window across midnight belong to the day before, as the download
  // manager runs it: Thursdays 22:00-02:00 is open on Friday at 00:42, Fridays 22:00-02:00 is not.
  const at = (day: number, h: number, m: number) => new Date(2026, 5, 7 + day, h, m).getTime(); // 7 June 2026 a Sunday
  const night = (days: number[]) => window({ startMinute: 22 * 60, stopMinute: 2 * 60, days });
  it.each<[string, number[], number, number, number, string]>([
    ["Thursdays, Friday 00:42", [4], 5, 0, 42, "Scheduled · open until 02:00"],
    ["Fridays, Friday 00:42", [5], 5, 0, 42, "Scheduled · from 22:00"],
    ["Fridays, Friday 23:10", [5], 5, 23, 10, "Scheduled · open until 02:00"],
    ["Fridays, Saturday 01:59", [5], 6, 1, 59, "Scheduled · open until 02:00"],
    ["Fridays, Saturday 02:00, just shut", [5], 6, 2, 0, "Scheduled · from Fri 22:00"],
    ["Saturdays, Sunday 00:30 (the week wraps)", [6], 0, 0, 30, "Scheduled · open until 02:00"],
    ["Sundays, Sunday 00:30", [0], 0, 0, 30, "Scheduled · from 22:00"],
    ["Thursdays and Fridays, Friday 01:00", [4, 5], 5, 1, 0, "Scheduled · open until 02:00"],
    ["every day, Friday 00:42", [], 5, 0, 42, "Scheduled · open until 02:00"],
    ["every day, Friday 03:00", [], 5, 3, 0, "Scheduled · from 22:00"],
  ])("across midnight: %s", (_n, days, day, h, m, text) => expect(scheduled_text(night(days), at(day, h, m))).toBe(text));

  it("is the meta line's item for an unfinished row of the scheduled queue", () => {
    const d = dl({ status: "queued", queue: "scheduled" });
    expect(meta_items(d, wed, window({})).map((i) => i.text)).toEqual(["Queued", "Scheduled · from tomorrow 01:30"]);
  });
});

describe("row buttons and bar", () => {
  it.each<[string, string[], ReturnType<typeof bar_state>]>([
    ["completed", ["Open", "Open folder"], "done"], ["seeding", ["Open", "Open folder"], "done"],
    ["downloading", ["Stop"], "active"], ["queued", ["Stop"], null], ["failed", ["Retry"], "failed"], ["paused", ["Resume"], "paused"],
  ])("%s", (status, labels, bar) => {
    const d = dl({ status: status as never });
    expect(row_buttons(d).map((b) => b.label)).toEqual(labels);
    expect(bar_state(d)).toBe(bar);
  });
});

describe("details pane", () => {
  it("maps segments, or one block from 0 to done without segments", () => {
    expect(connection_blocks(dl({ total: 200, done: 50 }))).toEqual([{ left: 0, width: 25 }]);
    expect(connection_blocks(dl({ total: 200, segments: [{ start: 0, end: 99, pos: 50 }, { start: 100, end: 199, pos: 100 }] }))).toEqual([
      { left: 0, width: 25 }, { left: 50, width: 0 },
    ]);
  });
  it.each<[Parameters<typeof dl>[0], { label: string; value: string }]>([
    [{ kind: "http", maxConnections: 8 }, { label: "Engine", value: "Segmented · 8 max" }],
    [{ kind: "media" }, { label: "Engine", value: "Video engine" }],
    [{ kind: "torrent" }, { label: "Engine", value: "BitTorrent" }],
    [{ checksum: { algo: "sha256", actual: "0123456789abcdef0123" } }, { label: "SHA256", value: "0123456789abcdef…" }],
  ])("fourth cell for %j", (over, cell) => expect(engine_cell(dl(over))).toEqual(cell));
  it("writes the size with digit grouping", () => expect(size_detail(1536)).toBe(`1.5 KB (${(1536).toLocaleString()} bytes)`));
  it.each<[string | null, string, string | null]>([["note", "  note ", null], ["note", "  ", ""], [null, "", null], [null, " new ", "new"]])(
    "stored %j typed %j sends %j", (stored, typed, sent) => expect(description_change(stored, typed)).toBe(sent));
});

describe("drawing a long list in part", () => {
  const offsets = Array.from({ length: 10001 }, (_, i) => i * 100);
  it.each<[number, number, number, number]>([
    [0, 700, 0, 11], [50_000, 700, 495, 511], [999_900, 700, 9994, 10000],
  ])("scrolled to %s with %s px shown draws rows %s to %s", (top, height, start, end) => {
    const s = window_slice(offsets, top, height, 400);
    expect([s.start, s.end]).toEqual([start, end]);
    expect(s.before + (s.end - s.start) * 100 + s.after).toBe(1_000_000);
  });
  it("draws nothing for an empty list", () => expect(window_slice([0], 0, 700, 400)).toEqual({ start: 0, end: 0, before: 0, after: 0 }));
});
