import { describe, expect, it } from "vitest";
import {
  add_login, add_server, is_server_host, server_add_problem, apply_edits, app_update_text, can_add_login, category_folder, clean_host, days_text,
  engine_text,
  effective_proxy_mode, is_dirty, torrent_proxy_note, is_fraction_in_whole, left_number, login_site, one_decimal, set_category_dir, toggle_day, typed_number,
  word_count,
} from "../src/logic/settings";
import type { Settings } from "../src/types";

const base = (over: Partial<Settings> = {}): Settings => ({
  downloadDir: "/home/u/Downloads", speedLimitKbps: 0, theme: "light", onboardingDone: true,
  schedule: { enabled: false, startMinute: 0, stopMinute: 0, days: [], whenDone: "none" },
  categoryDirs: {}, ...over,
});

describe("what the settings dialog writes back", () => {
  it("is dirty only while the copy differs, so a change undone clears it", () => {
    const given = base({ clipboardWatch: true });
    expect(is_dirty(given, { ...given, clipboardWatch: false })).toBe(true);
    expect(is_dirty(given, { ...given, clipboardWatch: true })).toBe(false);
  });

  it("lays only the user's changes over the settings as they are now", () => {
    const given = base({ showCompletePopup: true, maxParallel: 3, categoryDirs: { video: "/v" } });
    const copy = { ...given, maxParallel: 5, schedule: { ...given.schedule, enabled: true } };
    // Meanwhile another window turned the done popup off and remembered a music folder.
    const now = { ...given, showCompletePopup: false, categoryDirs: { video: "/v", music: "/m" } };
    const sent = apply_edits(now, given, copy);
    expect(sent.showCompletePopup).toBe(false);
    expect(sent.categoryDirs).toEqual({ video: "/v", music: "/m" });
    expect(sent.maxParallel).toBe(5);
    expect(sent.schedule.enabled).toBe(true);
  });

  it("removes a per-type folder the user set back to its default, keeping one added elsewhere", () => {
    const given = base({ categoryDirs: { video: "/v" } });
    const copy = set_category_dir(given, "Video", null);
    expect(copy.categoryDirs).toEqual({});
    const now = { ...given, categoryDirs: { video: "/v", music: "/m" } };
    expect(apply_edits(now, given, copy).categoryDirs).toEqual({ music: "/m" });
  });

  it("shows each type's own folder, else the download folder joined with the type", () => {
    const s = base({ categoryDirs: { video: "/v" } });
    expect(category_folder(s, "Video")).toBe("/v");
    expect(category_folder(s, "Music")).toBe("/home/u/Downloads/Music");
  });
});

describe("number fields", () => {
  it.each([
    ["40", { min: 0, max: 20 }, 20],
    ["-3", { min: 1, max: 16 }, 1],
    ["7", { min: 1, max: 16 }, 7],
    ["1.26", { min: 0, max: 100 }, 1.26],
    ["", { min: 0, max: 20 }, null],
    ["abc", { min: 0 }, null],
    ["2.5", { min: 0, max: 20, whole: true }, null],
    ["2.0", { min: 0, max: 20, whole: true }, 2],
    ["40", { min: 0, max: 20, whole: true }, 20],
  ])("typing %s with %o gives %s", (text, limits, want) => expect(typed_number(text, limits)).toBe(want));

  it.each([
    ["", { min: 0, max: 20 }, 0],
    ["", { min: 1, max: 16 }, 1],
    ["x", { min: 1, max: 10_000_000 }, 1],
    ["5", { min: 1 }, null],
  ])("leaving %s with %o falls back to %s", (text, limits, want) => expect(left_number(text, limits)).toBe(want));

  it.each([
    ["2.5", true, true], ["-0.5", true, true], ["2", true, false], ["2.0", true, false], ["", true, false],
    ["abc", true, false], ["2.5", false, false],
  ])("%s in a field whole=%s is a fraction there: %s", (text, whole, want) =>
    expect(is_fraction_in_whole(text, { whole })).toBe(want));

  it("rounds the seed ratio to one decimal", () => {
    expect(one_decimal(1.26)).toBe(1.3);
    expect(one_decimal(0.04)).toBe(0);
  });
});

describe("browser, scheduler and about pages", () => {
  it("counts file types by words, ignoring repeated blanks", () => expect(word_count("  ZIP   PDF\nMP4 ")).toBe(3));

  it("toggles days in the order they were chosen", () => {
    let days: number[] = [];
    for (const d of [0, 1, 0]) days = toggle_day(days, d);
    expect(days).toEqual([1]);
    expect(days_text(days)).toBe("1 day");
    expect(days_text([1, 3])).toBe("2 days");
    expect(days_text([])).toBe("Every day");
  });

  it.each([
    [null, "Signed updates, verified before install"],
    [{ available: true, latest: "1.2.0", current: "1.0.1", notes: "" }, "Version 1.2.0 is available"],
    [{ available: false, latest: "1.0.1", current: "1.0.1", notes: "" }, "Up to date (1.0.1)"],
    [{ available: false, latest: "", current: "1.0.1", notes: "" }, "No update published yet"],
  ])("describes the update result %o", (r, want) => expect(app_update_text(r)).toBe(want));

  // "checking…" only until the program answers: an engine missing or broken is said so, never
  // left checking for good.
  it.each([
    [null, "checking…"],
    [{ ytdlp: null }, "yt-dlp was not found: videos from web pages cannot be fetched"],
    [{ ytdlp: "" }, "yt-dlp did not give its version: it may be damaged, and videos from web pages may fail"],
    [{ ytdlp: "2026.01.01" }, "yt-dlp 2026.01.01 · updates itself every 2 days"],
    [{ ytdlp: "2026.01.01", ytdlpSystem: true }, "yt-dlp 2026.01.01 · installed by the system, which updates it with its other packages"],
  ])("describes the video engine %o", (info, want) => expect(engine_text(info)).toBe(want));
});

describe("network page", () => {
  it.each([
    [{}, "off"],
    [{ proxy: "http://p:1" }, "manual"],
    [{ proxyMode: "", proxy: "http://p:1" }, "manual"],
    [{ proxyMode: "off", proxy: "http://p:1" }, "off"],
    [{ proxyMode: "system" }, "system"],
  ])("the effective proxy mode of %o is %s", (over, want) => expect(effective_proxy_mode(base(over as Partial<Settings>))).toBe(want));

  it.each([
    [{ proxyMode: "off", proxy: "http://p:1" }, null],
    [{ proxyMode: "manual", proxy: "p:3128" }, "Torrents use this proxy too; an HTTP proxy cannot carry DHT or UDP trackers, so they are off while it is set."],
    [{ proxyMode: "manual", proxy: "HTTPS://p:443" }, "Torrents use this proxy too; an HTTP proxy cannot carry DHT or UDP trackers, so they are off while it is set."],
    [{ proxyMode: "manual", proxy: "socks4a://p:1080" }, "Torrents use this proxy too; a SOCKS4 proxy cannot carry DHT or UDP trackers, so they are off while it is set."],
    [{ proxyMode: "", proxy: " socks5h://p:1080" }, "Torrents use this proxy too, for trackers, peers and DHT."],
    [{ proxyMode: "system" }, "Torrents use this proxy too; through an HTTP or SOCKS4 proxy their DHT and UDP trackers are off."],
  ])("the torrents' line for %o", (over, want) => expect(torrent_proxy_note(base(over as Partial<Settings>))).toBe(want));

  it.each([
    ["  https://Files.Example.COM/path/x  ", "files.example.com"],
    ["HTTP://Host/x", "http:"],
    ["cdn.test", "cdn.test"],
    ["   ", ""],
  ])("cleans the host %j to %j", (typed, want) => expect(clean_host(typed)).toBe(want));

  it.each<[string, boolean]>([
    ["files.example.com", true], ["cdn-2.example.co.uk", true], ["localhost", true], ["192.0.2.10", true], ["[::1]", true],
    ["1.example", true], ["127.0.", false], ["127.0.0", false], ["256.1.1.1", false], ["cdn..test", false], [".test", false],
    ["host:8080", false], ["http:", false], ["-a.test", false], ["a b.test", false], ["[]", false],
  ])("%j names a server: %s", (host, ok) => expect(is_server_host(host)).toBe(ok));

  it("the server row says why it cannot add: the host first, then the connections field's own word", () => {
    expect(server_add_problem("  ", "Type a whole number for New server connections.")).toBeNull();
    expect(server_add_problem("https://127.0./x", null)).toMatch(/^"127\.0\." is not a server name/);
    expect(server_add_problem("files.test", "Type a whole number for New server connections.")).toBe("Type a whole number for New server connections.");
    expect(server_add_problem("files.test", null)).toBeNull();
  });

  it("adds a server under its clean host, replacing an entry of the same host", () => {
    let s = base({ serverLimits: { "a.test": 4 } });
    s = add_server(s, " https://A.test/dl ", 2);
    s = add_server(s, "b.test", 8);
    expect(s.serverLimits).toEqual({ "a.test": 2, "b.test": 8 });
  });

  it("stores a login's site without its scheme and one trailing slash, keeping case and path", () => {
    expect(login_site(" https://Intranet.test/ ")).toBe("Intranet.test");
    expect(login_site("http://h.test/area/")).toBe("h.test/area");
    expect(can_add_login("h.test", "")).toBe(false);
    expect(can_add_login("h.test", "me")).toBe(true);
    expect(add_login(base(), "https://h.test/", "me", "").siteLogins).toEqual([{ site: "h.test", user: "me", password: "" }]);
  });
});
