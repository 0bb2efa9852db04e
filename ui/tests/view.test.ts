import { describe, expect, it } from "vitest";
import {
  apply_removed, apply_upsert, branch_categories, click_row, count_line, dropped_link, dropped_torrent,
  key_action, key_targets, limiter_toggle, list_heading, matches_group, menu_position, menu_targets, nav_count, nav_counts, nav_key,
  pasted_link, push_sample, sparkline_points, visible_rows, apply_tick, held_rows, key_select, marked_visible,
  type Group, type Selection,
} from "../src/logic/view";
import type { Download } from "../src/types";
import { dl } from "./fixtures";

const rows: Download[] = [
  dl({ id: "q", status: "queued", createdAt: 5, total: 300, fileName: "beta.zip", category: "Compressed" }),
  dl({ id: "d", status: "downloading", createdAt: 1, total: 100, done: 90, fileName: "alpha.iso", category: "Programs" }),
  dl({ id: "c", status: "completed", createdAt: 9, total: 50, done: 50, fileName: "gamma.pdf", category: "Documents" }),
  dl({ id: "s", status: "paused", queue: "scheduled", createdAt: 3, total: 10, done: 1, fileName: "delta.mp4", category: "Video" }),
  dl({ id: "t", kind: "torrent", status: "seeding", createdAt: 7, total: 200, done: 200, title: "Epsilon", fileName: "e", category: "Torrents" }),
];

describe("group filter", () => {
  it.each<[Group, string[]]>([
    ["all", ["q", "d", "c", "s", "t"]],
    ["unfinished", ["q", "d", "s"]],
    ["finished", ["c", "t"]],
    ["queue:main", ["q", "d"]],
    ["queue:scheduled", ["s"]],
  ])("%s keeps %j", (group, ids) => expect(rows.filter((r) => matches_group(r, group)).map((r) => r.id)).toEqual(ids));

  it("a finished row in the scheduled queue belongs to no queue", () => {
    const r = dl({ status: "completed", queue: "scheduled" });
    expect(matches_group(r, "queue:scheduled")).toBe(false);
    expect(matches_group(r, "queue:main")).toBe(false);
  });
});

describe("visible list", () => {
  const ids = (list: Download[]) => list.map((r) => r.id);
  it.each<[Parameters<typeof visible_rows>[3], string[]]>([
    ["added", ["d", "c", "t", "q", "s"]],
    ["name", ["d", "q", "s", "t", "c"]],
    ["size", ["q", "t", "d", "c", "s"]],
    ["status", ["c", "d", "s", "q", "t"]],
    ["progress", ["c", "t", "d", "s", "q"]],
  ])("sort %s gives %j (active first only for date added)", (key, order) => {
    expect(ids(visible_rows(rows, { group: "all" }, "", key))).toEqual(order);
  });

  it("keeps list order among equal rows", () => {
    const a = dl({ id: "a", total: 5 }), b = dl({ id: "b", total: 5 }), c = dl({ id: "c", total: 5 });
    expect(ids(visible_rows([b, c, a], { group: "all" }, "", "size"))).toEqual(["b", "c", "a"]);
  });

  it("searches title, file name, link and description without case, trimmed", () => {
    const list = [
      dl({ id: "u", url: "https://x.test/REPORT.PDF" }),
      dl({ id: "n", description: "Holiday Photos" }),
      dl({ id: "f", fileName: "pdfs.txt" }),
      dl({ id: "z" }),
    ];
    expect(ids(visible_rows(list, { group: "all" }, "  pdf ", "name")).sort()).toEqual(["f", "u"]);
    expect(ids(visible_rows(list, { group: "all" }, "photos", "name"))).toEqual(["n"]);
  });

  it("filters by category inside the group", () => {
    expect(ids(visible_rows(rows, { group: "finished", cat: "Documents" }, "", "added"))).toEqual(["c"]);
    expect(ids(visible_rows(rows, { group: "unfinished", cat: "Documents" }, "", "added"))).toEqual([]);
  });

  it("an upsert of an unknown id goes to the front but still sorts by activity and age", () => {
    const fresh = dl({ id: "new", status: "queued", createdAt: 100 });
    const next = apply_upsert(rows, fresh);
    expect(next[0].id).toBe("new");
    expect(ids(visible_rows(next, { group: "all" }, "", "added")).slice(0, 2)).toEqual(["d", "new"]);
    expect(apply_upsert(next, { ...fresh, status: "paused" }).filter((r) => r.id === "new")).toHaveLength(1);
    expect(ids(apply_removed(next, "new"))).toEqual(ids(rows));
  });
});

describe("heading", () => {
  it.each<[Parameters<typeof list_heading>[0], string]>([
    [{ group: "all" }, "All downloads"], [{ group: "unfinished" }, "Unfinished"], [{ group: "finished" }, "Finished"],
    [{ group: "queue:main" }, "Main queue"], [{ group: "queue:scheduled" }, "Scheduled queue"], [{ group: "all", cat: "Torrents" }, "Torrents"],
  ])("%j → %s", (f, t) => expect(list_heading(f)).toBe(t));
  it.each<[number, number, string]>([[1, 0, "1 item"], [0, 1, "0 items"], [3, 2, "3 items · 2 selected"]])(
    "%s visible, %s selected → %s", (v, s, t) => expect(count_line(v, s)).toBe(t));
});

describe("keys", () => {
  it.each<[string, boolean, boolean, boolean, ReturnType<typeof key_action>]>([
    ["n", true, false, false, "add"], ["N", true, true, false, "add"],
    ["f", true, true, false, "search"],
    ["a", true, false, false, "select_all"], ["a", true, true, false, null],
    ["Delete", false, false, true, "remove"], ["Delete", false, true, true, null], ["Delete", false, false, false, null],
    ["x", true, false, true, null],
  ])("%s ctrl=%s in_field=%s targets=%s → %s", (key, ctrl, in_field, has_targets, action) =>
    expect(key_action({ key, ctrl, in_field, has_targets })).toBe(action));
});

describe("what Delete acts on", () => {
  const ids = (list: Download[]) => list.map((d) => d.id);
  it.each<[string, string[], string | null, string[], string[]]>([
    ["the marked rows, wherever the ring is", ["q", "c"], "d", [], ["q", "c"]],
    ["the ring's row when none is marked", [], "d", [], ["d"]],
    ["nothing without a ring", [], null, [], []],
    ["nothing when the ring's row is already leaving", [], "d", ["d"], []],
    ["nothing when the ring's row is not listed", [], "gone", [], []],
  ])("%s", (_, marked, ring, leaving, want) =>
    expect(ids(key_targets(rows.filter((d) => marked.includes(d.id)), rows, ring, new Set(leaving)))).toEqual(want));
});

describe("paste and drop acceptance", () => {
  it.each<[string, boolean, boolean, string | null]>([
    ["  https://a.test/f.zip \n", false, false, "https://a.test/f.zip"],
    ["HTTP://A.TEST", false, false, "HTTP://A.TEST"],
    ["magnet:?xt=urn:btih:abc", false, false, "magnet:?xt=urn:btih:abc"],
    ["ftp://a.test", false, false, null],
    ["hello", false, false, null],
    ["https://a.test", true, false, null],
    ["https://a.test", false, true, null],
  ])("paste %j field=%s dialog=%s → %j", (text, field, open, link) => expect(pasted_link(text, field, open)).toBe(link));

  it("opens the first dropped .torrent file, any case", () => {
    expect(dropped_torrent(["/a/movie.mkv", "/a/two.TORRENT", "/a/three.torrent"])).toBe("/a/two.TORRENT");
    expect(dropped_torrent(["/a/x.txt"])).toBeNull();
  });

  it.each<[string, string, string | null]>([
    ["https://a.test/1\r\nhttps://a.test/2", "", "https://a.test/1"],
    ["", "  magnet:?xt=urn:btih:1 ", "magnet:?xt=urn:btih:1"],
    ["file:///tmp/x", "https://ignored.test", null],
    ["", "just words", null],
  ])("dragged uri-list %j / text %j → %j", (uri, plain, link) => expect(dropped_link(uri, plain)).toBe(link));
});

describe("selection by mouse", () => {
  const vis = ["a", "b", "c", "d", "e"].map((id) => dl({ id }));
  const sel = (ids: string[], anchor: string | null): Selection => ({ ids: new Set(ids), anchor });
  const view = (s: Selection) => ({ ids: [...s.ids].sort(), anchor: s.anchor });
  it.each<[string, Selection, string, { shift: boolean; ctrl: boolean }, { ids: string[]; anchor: string | null }]>([
    ["plain click selects alone", sel(["a", "b"], "a"), "c", { shift: false, ctrl: false }, { ids: ["c"], anchor: "c" }],
    ["plain click on the only selected row clears", sel(["c"], "c"), "c", { shift: false, ctrl: false }, { ids: [], anchor: "c" }],
    ["ctrl adds", sel(["a"], "a"), "c", { shift: false, ctrl: true }, { ids: ["a", "c"], anchor: "c" }],
    ["ctrl removes", sel(["a", "c"], "a"), "c", { shift: false, ctrl: true }, { ids: ["a"], anchor: "c" }],
    ["shift selects the range and keeps the anchor", sel(["d"], "d"), "b", { shift: true, ctrl: false }, { ids: ["b", "c", "d"], anchor: "d" }],
    ["shift without anchor is a plain click", sel([], null), "b", { shift: true, ctrl: false }, { ids: ["b"], anchor: "b" }],
  ])("%s", (_name, before, id, mods, after) => expect(view(click_row(before, vis, id, mods))).toEqual(after));

  it("right click on an unselected row targets it alone; on a selected one, the selection", () => {
    const s = sel(["a", "b", "c"], "a");
    const alone = menu_targets(s, vis, "e");
    expect(alone.targets.map((r) => r.id)).toEqual(["e"]);
    expect(view(alone.selection)).toEqual({ ids: ["e"], anchor: "e" });
    expect(menu_targets(s, vis, "b").targets.map((r) => r.id)).toEqual(["a", "b", "c"]);
  });
});

describe("selection by keys", () => {
  const vis = ["a", "b", "c", "d", "e"].map((id) => dl({ id }));
  const sel = (ids: string[], anchor: string | null): Selection => ({ ids: new Set(ids), anchor });
  const view = (s: Selection) => ({ ids: [...s.ids].sort(), anchor: s.anchor });
  const plain = { shift: false, ctrl: false }, shift = { shift: true, ctrl: false }, ctrl = { shift: false, ctrl: true };
  // [case, selection before, focus from, focus to, keys held, selection after]
  it.each<[string, Selection, string, string, typeof plain, { ids: string[]; anchor: string | null }]>([
    ["the row reached becomes the selection", sel(["a"], "a"), "a", "e", plain, { ids: ["e"], anchor: "e" }],
    ["also when it was the one selected", sel(["b"], "b"), "a", "b", plain, { ids: ["b"], anchor: "b" }],
    ["several selected give way to the one reached", sel(["a", "c"], "c"), "c", "d", plain, { ids: ["d"], anchor: "d" }],
    ["Ctrl moves the focus alone", sel(["a"], "a"), "a", "e", ctrl, { ids: ["a"], anchor: "a" }],
    ["Shift extends from the anchor", sel(["b"], "b"), "c", "d", shift, { ids: ["b", "c", "d"], anchor: "b" }],
    ["Shift back past the anchor", sel(["b", "c", "d"], "b"), "b", "a", shift, { ids: ["a", "b"], anchor: "b" }],
    ["Shift without an anchor starts at the row left", sel([], null), "b", "d", shift, { ids: ["b", "c", "d"], anchor: "b" }],
    ["Shift from an anchor the list no longer shows", sel(["gone"], "gone"), "c", "e", shift, { ids: ["c", "d", "e"], anchor: "c" }],
    ["Ctrl+Shift extends too", sel(["e"], "e"), "e", "c", { shift: true, ctrl: true }, { ids: ["c", "d", "e"], anchor: "e" }],
  ])("%s", (_name, before, from, to, mods, after) => expect(view(key_select(before, vis, from, to, mods))).toEqual(after));

  it("what is marked and shown: selected rows the list holds but does not show are left out", () => {
    expect(marked_visible(vis, new Set(["d", "gone", "b"])).map((d) => d.id)).toEqual(["b", "d"]);
    expect(marked_visible(vis, new Set())).toEqual([]);
  });
});

describe("side bar", () => {
  it("always lists the main categories and others only when they have rows", () => {
    expect(branch_categories(nav_counts(rows), "all")).toEqual(["Video", "Music", "Documents", "Compressed", "Programs"]);
    expect(branch_categories(nav_counts(rows), "finished")).toEqual(["Video", "Music", "Documents", "Compressed", "Programs", "Torrents"]);
    const other = [dl({ status: "completed", category: "Other" }), dl({ status: "queued", category: "Images" })];
    expect(branch_categories(nav_counts(other), "finished")).toContain("Other");
    expect(branch_categories(nav_counts(other), "finished")).not.toContain("Images");
    expect(branch_categories(nav_counts(other), "unfinished")).not.toContain("Other");
  });
  it("counts rows per entry in one pass, as the filter does", () => {
    const counts = nav_counts(rows);
    for (const e of [{ group: "all", cat: "Torrents" }, { group: "unfinished" }, { group: "finished", cat: "Documents" }, { group: "queue:scheduled" }, { group: "queue:main", cat: "Video" }] as const) {
      expect(counts.get(nav_key(e)) ?? 0).toBe(nav_count(rows, e));
    }
    expect(nav_count(rows, { group: "unfinished" })).toBe(3);
  });
});

describe("speed limiter toggle", () => {
  it.each<[number, number, number, number]>([
    [0, 0, 1024, 1024], [0, 1024, 1024, 1024], [0, 300, 300, 300], [500, 300, 0, 300],
  ])("limit %s remembered %s → sends %s, remembers %s", (cur, rem, value, remembered) =>
    expect(limiter_toggle(cur, rem)).toEqual({ value, remembered }));
  it("turning off then on again sends the last non-zero value", () => {
    const off = limiter_toggle(750, 750);
    expect(limiter_toggle(off.value, off.remembered).value).toBe(750);
  });
});

describe("speed card", () => {
  it("keeps 40 samples, summing active rows only", () => {
    const next = push_sample(new Array(40).fill(0), [dl({ status: "downloading", speed: 10 }), dl({ status: "paused", speed: 99 }), dl({ status: "merging", speed: 5 })]);
    expect(next).toHaveLength(40);
    expect(next[39]).toBe(15);
  });
  it("gives back the same samples while the graph stands still, so an idle window is not drawn again", () => {
    const idle = new Array(40).fill(0);
    expect(push_sample(idle, [dl({ status: "completed", speed: 0 })])).toBe(idle);
    const steady = new Array(40).fill(7);
    expect(push_sample(steady, [dl({ status: "downloading", speed: 7 })])).toBe(steady);
    expect(push_sample(steady, [dl({ status: "downloading", speed: 8 })])).not.toBe(steady);
  });
  it("maps samples into the 180×34 box", () => {
    expect(sparkline_points([0, 10])).toEqual([[0, 32.5], [180, 1.5]]);
    expect(sparkline_points([0, 0])[1]).toEqual([180, 32.5]);
  });
});

describe("menu placement", () => {
  it("moves a menu opened in the bottom right corner inside the window", () => {
    expect(menu_position(1000, 700, 10, 1024, 720)).toEqual({ x: 794, y: 360 });
    expect(menu_position(10, 20, 3, 1024, 720)).toEqual({ x: 10, y: 20 });
  });
});

import { vi } from "vitest";
import { delete_completed, needs_delete_confirm, remove_rows, start_queue } from "../src/logic/actions";

describe("actions on several rows", () => {
  const api = () => ({
    resume: vi.fn(async () => undefined), pause: vi.fn(async () => undefined), setQueue: vi.fn(async () => undefined),
    redownload: vi.fn(async () => undefined), remove: vi.fn(async (id: string, _del: boolean) => { if (id === "bad") throw "Download not found"; }),
  });

  it("removing with files deletes only finished files and says what really happened", async () => {
    const a = api(), toast = vi.fn();
    const targets = [
      dl({ id: "f", status: "completed" }), dl({ id: "t", kind: "torrent", status: "seeding" }),
      dl({ id: "u", status: "paused" }), dl({ id: "bad", status: "completed" }),
    ];
    expect(needs_delete_confirm(targets, true)).toBe(1);
    expect(needs_delete_confirm(targets, false)).toBe(0);
    await remove_rows(a, targets, true, toast);
    expect(a.remove.mock.calls).toEqual([["f", true], ["t", true], ["u", false], ["bad", true]]);
    expect(toast.mock.calls.map((c) => c[0])).toEqual([
      { title: "Error", text: "Download not found", bad: true },
      { title: "Moved 1 file(s) to the Trash · Deleted the files of 1 torrent(s) · Removed 1 from the list" },
    ]);
  });

  it("removing from the list counts only the removals that were done", async () => {
    const a = api(), toast = vi.fn();
    await remove_rows(a, [dl({ id: "bad" }), dl({ id: "ok" })], false, toast);
    expect(toast.mock.calls.map((c) => c[0].title)).toEqual(["Error", "Removed 1 from the list"]);
    toast.mockClear();
    await remove_rows(a, [dl({ id: "bad", kind: "torrent" })], false, toast);
    expect(toast.mock.calls.map((c) => c[0].title)).toEqual(["Error"]);
    toast.mockClear();
    await delete_completed(a, [dl({ id: "bad", status: "completed" })], toast);
    expect(toast.mock.calls.map((c) => c[0].title)).toEqual(["Error"]);
  });

  it("starting the queue moves scheduled unfinished rows to main, then resumes them", async () => {
    const a = api(), toast = vi.fn();
    await start_queue(a, [dl({ id: "s", queue: "scheduled", status: "paused" }), dl({ id: "c", queue: "scheduled", status: "completed" }), dl({ id: "m" })], toast);
    expect(a.setQueue.mock.calls).toEqual([["s", "main"]]);
    expect(a.resume.mock.calls).toEqual([["s"]]);
    expect(toast).toHaveBeenCalledWith({ title: "Queue started · 1 download(s)" });
  });

  it("deleting completed keeps the files", async () => {
    const a = api(), toast = vi.fn();
    await delete_completed(a, [dl({ id: "c", status: "completed" }), dl({ id: "q" }), dl({ id: "s", status: "seeding" })], toast);
    expect(a.remove.mock.calls).toEqual([["c", false], ["s", false]]);
    expect(toast).toHaveBeenCalledWith({ title: "2 completed removed from the list", text: "Files stay on disk" });
  });
});

describe("ticks on the held list", () => {
  const tick = (id: string, status: "downloading" | "merging" | "queued", done: number) =>
    ({ id, status, done, total: 100, speed: 1, eta: null, connections: 1, peers: null, uploadSpeed: null });
  it("moves figures without changing the shape, and a status change bumps it", () => {
    const list = [dl({ id: "a", status: "downloading" }), dl({ id: "b", status: "paused" })];
    const s1 = apply_tick(held_rows(list, 3), [tick("a", "downloading", 10), tick("b", "downloading", 20), tick("gone", "queued", 1)]);
    expect(s1.shape).toBe(3);
    expect(s1.list.map((r) => [r.status, r.done])).toEqual([["downloading", 10], ["paused", 20]]);
    expect(s1.list[0]).not.toBe(list[0]);
    const s2 = apply_tick(s1, [tick("a", "merging", 100)]);
    expect(s2.shape).toBe(4);
    expect(s2.list[1]).toBe(s1.list[1]);
    expect(apply_tick(s2, [tick("gone", "queued", 1)])).toBe(s2);
  });
});

import { base_name, join_path } from "../src/logic/paths";

describe("paths", () => {
  it.each<[string, string, string]>([["/home/u/Downloads", "a.zip", "/home/u/Downloads/a.zip"], ["/home/u/", "a.zip", "/home/u/a.zip"], ["", "a.zip", "a.zip"]])(
    "join %j + %j", (dir, name, path) => expect(join_path(dir, name)).toBe(path));
  it("takes the last part of a path, never splitting on backslashes", () => {
    expect(base_name("/home/u/movie.torrent")).toBe("movie.torrent");
    expect(base_name("/home/u/a\\b.torrent")).toBe("a\\b.torrent");
  });
});
