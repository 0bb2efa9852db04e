import { describe, expect, it } from "vitest";
import {
  clock_may_grow, clock_to_minutes, count_of, display_address, display_name, typed_clock, error_text, format_duration, format_eta, format_finished_time,
  format_size, format_speed, merge_tick_item, minutes_to_clock, percent_of,
} from "../src/logic/format";
import { data_view_of, parse_route } from "../src/logic/route";
import { dl } from "./fixtures";

describe("format_size", () => {
  it.each<[number | null | undefined, string]>([
    [-1, "—"], [undefined, "—"], [null, "—"], [Number.NaN, "—"], [Infinity, "—"],
    [0, "0 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1536, "1.5 KB"], [102399, "100.0 KB"],
    [102400, "100 KB"], [1048575, "1024 KB"], [1048576, "1.0 MB"], [5 * 1024 ** 3, "5.0 GB"],
    [2 * 1024 ** 5, "2048 TB"],
  ])("%s → %s", (bytes, text) => expect(format_size(bytes)).toBe(text));
});

describe("typed_clock", () => {
  it.each<[string, number | null]>([
    ["0130", 90], ["1:30", 90], ["01:30", 90], [" 23:59 ", 1439], ["0000", 0], ["00:00", 0],
    // On the way to a time, or past the clock: no time.
    ["", null], ["0", null], ["01", null], ["013", null], ["130", null], ["256", null], ["2560", null], ["2400", null],
    ["1260", null], ["25:00", null], ["9999", null], ["1:3", null], ["ab:cd", null], ["7", null],
  ])("%s → %s", (text, minutes) => expect(typed_clock(text)).toBe(minutes));
});

describe("clock_may_grow", () => {
  it.each<[string, boolean]>([
    ["", true], ["2", true], ["23", true], ["23:", true], ["013", true], ["7:3", true], ["0", true],
    ["25", false], ["256", false], ["99", false], ["24:", false], ["1:6", false], ["7:30", false], ["ab", false],
  ])("%j → %s", (text, grows) => expect(clock_may_grow(text)).toBe(grows));
});

describe("count_of", () => {
  it.each<[number, string, string | undefined, string]>([
    [0, "file", undefined, "0 files"], [1, "file", undefined, "1 file"], [2, "file", undefined, "2 files"],
    [1, "day", undefined, "1 day"], [7, "day", undefined, "7 days"], [1, "entry", "entries", "1 entry"],
    [3, "entry", "entries", "3 entries"],
  ])("%s %s (%s) → %s", (n, one, many, text) => expect(count_of(n, one, many)).toBe(text));
});

describe("format_speed", () => {
  it.each<[number | undefined, string]>([[0, ""], [undefined, ""], [1536, "1.5 KB/s"], [500, "500 B/s"]])(
    "%s → %s", (v, t) => expect(format_speed(v)).toBe(t));
});

describe("format_eta", () => {
  it.each<[number | null | undefined, string]>([
    [undefined, ""], [null, ""], [Number.NaN, ""], [0, "1s"], [0.3, "1s"], [42, "42s"], [59, "59s"],
    [60, "1m 0s"], [125, "2m 5s"], [3600, "1h 0m"], [12000, "3h 20m"], [100 * 3600 - 1, "99h 59m"],
    [100 * 3600, "∞"],
  ])("%s → %s", (s, t) => expect(format_eta(s)).toBe(t));
});

describe("format_duration", () => {
  it.each<[number | undefined, string]>([[0, ""], [undefined, ""], [59, "0:59"], [65, "1:05"], [3600, "1:00:00"], [3725, "1:02:05"]])(
    "%s → %s", (s, t) => expect(format_duration(s)).toBe(t));
});

describe("clock conversions", () => {
  it.each<[string, number]>([["07:05", 425], ["24:00", 0], ["07:5x", 425], ["xx:30", 30], ["", 0]])(
    "clock_to_minutes(%s) = %s", (t, m) => expect(clock_to_minutes(t)).toBe(m));
  it("minutes_to_clock pads both parts", () => expect(minutes_to_clock(425)).toBe("07:05"));
});

describe("display_address", () => {
  it.each<[string, string]>([
    ["https://user:s3cret@files.test/a.zip", "https://user@files.test/a.zip"],
    ["http://:only-pass@files.test:8080/a?x=1", "http://@files.test:8080/a?x=1"],
    ["https://user@files.test/a.zip", "https://user@files.test/a.zip"],
    ["https://files.test/a.zip?u=a:b@c", "https://files.test/a.zip?u=a:b@c"],
    ["https://files.test:8443/p:q@r", "https://files.test:8443/p:q@r"],
    ["magnet:?xt=urn:btih:abc&dn=a:b@c", "magnet:?xt=urn:btih:abc&dn=a:b@c"],
    ["", ""],
  ])("%s → %s", (link, shown) => expect(display_address(link)).toBe(shown));
});

describe("percent_of and display_name", () => {
  it.each<[number, number, number]>([[5, 0, 0], [5, 10, 50], [20, 10, 100]])("%s of %s → %s", (d, t, p) =>
    expect(percent_of(d, t)).toBe(p));
  it("names http rows by file and others by title, falling back to the file", () => {
    expect(display_name({ kind: "http", title: "T", fileName: "f.zip" })).toBe("f.zip");
    expect(display_name({ kind: "media", title: "A video", fileName: "v.mp4" })).toBe("A video");
    expect(display_name({ kind: "torrent", title: "", fileName: "t" })).toBe("t");
  });
});

describe("format_finished_time", () => {
  const now = 10_000_000_000;
  it.each<[number, string]>([[0, "just now"], [59_000, "just now"], [60_000, "1 min ago"], [3_599_000, "59 min ago"], [3_600_000, "1 h ago"], [86_399_000, "23 h ago"]])(
    "%s ms old → %s", (age, t) => expect(format_finished_time(now - age, now)).toBe(t));
  it("gives the date from a day on, and nothing without a time", () => {
    expect(format_finished_time(now - 86_400_000, now)).toBe(new Date(now - 86_400_000).toLocaleDateString());
    expect(format_finished_time(null, now)).toBe("");
    // Older files and some imports hold -1 for an unknown finish time.
    expect(format_finished_time(-1, now)).toBe("");
  });
});

describe("merge_tick_item", () => {
  const tick = { id: "x", status: "downloading" as const, done: 50, total: 100, speed: 7, eta: 3, connections: 2, peers: null, uploadSpeed: null };
  it.each(["paused", "completed", "failed"] as const)("a %s row keeps its status but takes the figures", (status) => {
    const row = dl({ id: "x", status, done: 1, total: 2, speed: 0 });
    const m = merge_tick_item(row, tick);
    expect(m).toMatchObject({ status, done: 50, total: 100, speed: 7 });
    expect(row.done).toBe(1);
  });
  it.each(["downloading", "merging", "verifying", "probing", "queued", "seeding"] as const)("a %s row takes the tick's status", (status) => {
    expect(merge_tick_item(dl({ id: "x", status }), { ...tick, status: "merging" }).status).toBe("merging");
  });
});

describe("error_text", () => {
  it.each<[unknown, string]>([
    ["Download not found", "Download not found"], [new Error("boom"), "boom"], [{ message: 42 }, "42"],
    [null, "Something went wrong"], [7, "Something went wrong"],
  ])("%s → %s", (f, t) => expect(error_text(f)).toBe(t));
});

describe("routes", () => {
  it.each<[string, string, string, string]>([
    ["", "", "", "main"], ["#", "", "", "main"], ["#foo", "foo", "", "foo"], ["#widget", "widget", "", "widget"],
    ["#confirm?id=abc", "confirm", "abc", "confirm"], ["#confirm", "confirm", "", "confirm"], ["#done?x=1", "done", "", "done"],
  ])("%j gives view %j id %j", (hash, view, id, dataView) => {
    const r = parse_route(hash);
    expect(r).toEqual({ view, id });
    expect(data_view_of(r)).toBe(dataView);
  });
});
