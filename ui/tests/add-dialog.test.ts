import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AddDialogModel, build_submission, can_add, default_format, initial_state, is_link_text, link_problem, offers_plain_file, type AddState } from "../src/logic/add-dialog";
import type { FormatOption, ProbeResult } from "../src/types";

const fmt = (over: Partial<FormatOption>): FormatOption => ({ id: "f", selector: "sel", label: "L", ext: "mp4", kind: "video", ...over });
const file: ProbeResult = { type: "file", url: "https://a.test/x.zip", fileName: "x.zip", size: 10, resumable: true, category: "Compressed" };
const torrent: ProbeResult = { type: "torrent", name: "T", infoHash: "abcdef0123456789", total: 30, files: [{ index: 0, name: "a", size: 10 }, { index: 1, name: "b", size: 20 }] };

// A probe whose answers the test releases by hand, in any order.
function deferred_api() {
  const calls: { args: unknown[]; resolve: (r: ProbeResult) => void; reject: (e: unknown) => void }[] = [];
  const api = {
    probe: vi.fn((...args: unknown[]) => new Promise<ProbeResult>((resolve, reject) => calls.push({ args, resolve, reject }))),
    openTorrentFile: vi.fn(async (_path: string) => ({ stored: "/data/torrents/s.torrent", preview: { name: "T", infoHash: "ab", total: 30, files: torrent.type === "torrent" ? torrent.files : [] } })),
    add: vi.fn(async () => undefined),
    addMany: vi.fn(async () => ({ added: 2, errors: ["one failed"] })),
  };
  const toast = vi.fn();
  return { api, toast, calls, model: new AddDialogModel({ api, toast }) };
}

describe("link test", () => {
  it.each<[string, boolean]>([
    ["https://a.test/x", true], ["  HTTP://Example.COM  ", true], ["https://localhost", false], ["http://", false],
    ["example.com/file.zip", false], ["magnet:?xt=urn:btih:0123456789abcdef&dn=x", true], ["MAGNET:?XT=URN:BTIH:AB", true],
    ["magnet:?dn=x", false], ["magnet:xt=urn:btih:1", false], ["ftp://a.test/x", false],
  ])("%j → %s", (t, ok) => expect(is_link_text(t)).toBe(ok));
});

describe("why a text is no link", () => {
  it.each<[string, RegExp | null]>([
    ["", null], ["   ", null], ["https://a.test/x", null],
    // Two links pasted together, with a line break or a blank between them.
    ["https://a.test/x.iso\nhttps://b.test/y.iso", /^These are 2 links: .*Add batch download/],
    ["https://a.test/x.iso https://b.test/y.iso magnet:?xt=urn:btih:ab", /^These are 3 links/],
    ["https://a.test/x.iso (mirror)", /a link has no spaces/],
    ["https://localhost/x", /no site name/],
    ["magnet:?dn=x", /names no torrent/],
    ["example.com/file.zip", /^This is not a link/],
  ])("%j", (t, said) => {
    const problem = link_problem(t);
    if (said === null) expect(problem).toBeNull();
    else expect(problem).toMatch(said);
  });
});

describe("plain file offer", () => {
  it.each<[string, boolean]>([
    ["https://a.test/x", true], ["  HTTP://A.test/x", true], ["Https://a.test", true], ["magnet:?xt=urn:btih:ab", false], ["ftp://a.test", false],
  ])("%j → %s", (t, ok) => expect(offers_plain_file(t)).toBe(ok));
});

describe("adding once", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("a second submit while the first is in flight adds nothing", async () => {
    const { api, calls, model } = deferred_api();
    let finish: () => void = () => undefined;
    api.add.mockImplementation(() => new Promise<undefined>((r) => { finish = () => r(undefined); }));
    model.open(null);
    model.set_text("https://a.test/x.zip");
    await vi.advanceTimersByTimeAsync(400);
    calls[0].resolve(file);
    await vi.advanceTimersByTimeAsync(0);
    const first = model.submit(false);
    expect(await model.submit(false)).toBe(false);
    finish();
    expect(await first).toBe(true);
    expect(api.add).toHaveBeenCalledTimes(1);
  });
});

describe("format choice", () => {
  it.each<[string, FormatOption[], string | null]>([
    ["first video of at most 1080 lines", [fmt({ id: "a", kind: "audio" }), fmt({ id: "4k", height: 2160 }), fmt({ id: "hd", height: 1080 })], "hd"],
    ["first video when all are taller", [fmt({ id: "4k", height: 2160 }), fmt({ id: "2k", height: 1440 })], "4k"],
    ["a video without height counts as 0", [fmt({ id: "x", height: null })], "x"],
    ["first format without videos", [fmt({ id: "m", kind: "audio" }), fmt({ id: "c", kind: "convert" })], "m"],
    ["none without formats", [], null],
  ])("%s", (_n, formats, id) => expect(default_format(formats)?.id ?? null).toBe(id));
});

describe("reading the link", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("starts one read 350 ms after the last keystroke", async () => {
    const { api, model } = deferred_api();
    model.open(null);
    const link = "https://a.test/x.zip";
    for (let i = 1; i <= link.length; i++) {
      model.set_text(link.slice(0, i));
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(api.probe).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(250);
    expect(api.probe).toHaveBeenCalledTimes(1);
    expect(api.probe).toHaveBeenCalledWith(link);
    expect(model.state.busy).toBe(true);
  });

  it("drops answers of overtaken reads, successful or failed", async () => {
    const { calls, model } = deferred_api();
    model.open({ url: "https://a.test/one.zip" });
    await vi.advanceTimersByTimeAsync(350);
    model.set_text("https://a.test/two.zip");
    await vi.advanceTimersByTimeAsync(350);
    expect(calls).toHaveLength(2);
    calls[1].resolve({ ...file, fileName: "two.zip" });
    await vi.advanceTimersByTimeAsync(0);
    calls[0].resolve({ ...file, fileName: "one.zip" });
    await vi.advanceTimersByTimeAsync(0);
    expect(model.state.name).toBe("two.zip");
    expect(model.state.busy).toBe(false);

    model.set_text("https://a.test/three.zip");
    await vi.advanceTimersByTimeAsync(350);
    model.set_text("https://a.test/four.zip");
    await vi.advanceTimersByTimeAsync(350);
    calls[2].reject("The server said no");
    await vi.advanceTimersByTimeAsync(0);
    expect(model.state.error).toBeNull();
    expect(model.state.busy).toBe(true);
    calls[3].reject("Could not connect to the server");
    await vi.advanceTimersByTimeAsync(0);
    expect(model.state.error).toBe("Could not connect to the server");
    expect(model.state.busy).toBe(false);
  });

  it("a text that is no link clears the result and overtakes a read in flight", async () => {
    const { calls, model } = deferred_api();
    model.open({ url: "https://a.test/x.zip" });
    await vi.advanceTimersByTimeAsync(350);
    model.set_text("example.com");
    calls[0].resolve(file);
    await vi.advanceTimersByTimeAsync(0);
    expect(model.state).toMatchObject({ result: null, error: null, busy: false });
  });

  it("says why a text cannot be read once the typing pauses, or at once on Enter, and nothing while a link is typed", async () => {
    const { api, model } = deferred_api();
    model.open(null);
    const link = "https://a.test/x.zip";
    for (let i = 1; i <= link.length; i++) {
      model.set_text(link.slice(0, i));
      await vi.advanceTimersByTimeAsync(100);
      expect(model.state.problem).toBeNull();
    }
    model.set_text(`${link}\nhttps://b.test/y.zip`);
    await vi.advanceTimersByTimeAsync(300);
    expect(model.state.problem).toBeNull();
    await vi.advanceTimersByTimeAsync(50);
    expect(model.state.problem).toMatch(/^These are 2 links/);
    expect(can_add(model.state)).toBe(false);
    model.set_text("htp://a.test/x.zip");
    expect(model.state.problem).toBeNull();
    model.explain();
    expect(model.state.problem).toMatch(/^This is not a link/);
    // Mended: the reason goes and the link is read.
    model.set_text(link);
    expect(model.state.problem).toBeNull();
    await vi.advanceTimersByTimeAsync(350);
    expect(api.probe).toHaveBeenLastCalledWith(link);
  });

  it("takes a media answer: title, default format, tab and every entry", async () => {
    const { calls, model } = deferred_api();
    model.open({ url: "https://video.test/watch" });
    await vi.advanceTimersByTimeAsync(350);
    calls[0].resolve({
      type: "media", url: "https://video.test/watch", title: "Clip", formats: [fmt({ id: "a", kind: "audio" })],
      isPlaylist: true, entries: [{ url: "u1", title: "1" }, { url: "u2", title: "2" }, { url: "u3", title: "3" }],
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(model.state).toMatchObject({ name: "Clip", tab: "audio" });
    expect([...model.state.selection]).toEqual([0, 1, 2]);
  });

  it("keeps tab and preset across openings and resets the rest", async () => {
    const { model } = deferred_api();
    model.open(null);
    model.set_tab("audio");
    model.set_preset("720");
    model.set_name("n");
    model.set_folder("/x");
    model.close();
    model.open(null);
    expect(model.state).toMatchObject({ tab: "audio", preset: "720", name: "", folder: null, text: "" });
  });

  it("a seeded .torrent file loads, selects every file and stops further reads", async () => {
    const { api, model } = deferred_api();
    model.open({ torrentFile: "/home/u/a.torrent" });
    await vi.advanceTimersByTimeAsync(0);
    expect(model.state).toMatchObject({ stored: "/data/torrents/s.torrent", text: "/home/u/a.torrent", name: "T" });
    expect([...model.state.selection]).toEqual([0, 1]);
    model.set_text("https://a.test/x.zip");
    await vi.advanceTimersByTimeAsync(400);
    expect(api.probe).not.toHaveBeenCalled();
  });

  it("a failed seeded .torrent keeps its path; a chosen one leaves the text alone", async () => {
    const { api, model } = deferred_api();
    api.openTorrentFile.mockRejectedValue("That file is not a valid .torrent file");
    model.open({ torrentFile: "/t/bad.torrent" });
    await vi.advanceTimersByTimeAsync(0);
    expect(model.state).toMatchObject({ text: "/t/bad.torrent", error: "That file is not a valid .torrent file", busy: false });
    model.open(null);
    model.set_text("typed");
    await model.load_torrent("/t/bad.torrent", false);
    expect(model.state.text).toBe("typed");
  });

  it("retries a failed read as a plain file", async () => {
    const { api, calls, model } = deferred_api();
    model.open({ url: "https://a.test/page" });
    await vi.advanceTimersByTimeAsync(350);
    calls[0].reject("Unsupported page");
    await vi.advanceTimersByTimeAsync(0);
    const added = model.retry_as_file();
    expect(api.probe).toHaveBeenLastCalledWith("https://a.test/page", null, true);
    calls[1].resolve({ ...file, fileName: "page.html" });
    await vi.advanceTimersByTimeAsync(0);
    expect(model.state).toMatchObject({ name: "page.html", error: null, busy: false });
    expect(await added).toBe(false);
    expect(api.add).not.toHaveBeenCalled();
  });

  // The plain read fails too: a server that cannot be reached now gets the download, which tries
  // again later; a server that refuses the file keeps the error, and the offer goes.
  it.each<[string, boolean]>([
    ["Could not connect to the server", true],
    ["Server answered 503 Service Unavailable", true],
    ["Server answered 429 Too Many Requests", true],
    ["Server answered 404 Not Found", false],
    ["Server answered 403 Forbidden", false],
  ])("a plain read that fails with %j adds the download: %s", async (why, adds) => {
    const { api, calls, model, toast } = deferred_api();
    model.open({ url: "https://down.test/big.iso" });
    await vi.advanceTimersByTimeAsync(350);
    calls[0].reject(why);
    await vi.advanceTimersByTimeAsync(0);
    const added = model.retry_as_file();
    calls[1].reject(why);
    expect(await added).toBe(adds);
    if (adds) {
      expect(api.add).toHaveBeenCalledWith(expect.objectContaining({ url: "https://down.test/big.iso", kind: "http", fileName: null, queue: null }));
      expect(toast).toHaveBeenCalledWith(expect.objectContaining({ title: "Added as a plain file" }));
    } else {
      expect(api.add).not.toHaveBeenCalled();
      expect(model.state).toMatchObject({ error: why, plainRefused: true });
      // Another link gets the offer again.
      model.set_text("https://down.test/other.iso");
      expect(model.state.plainRefused).toBe(false);
    }
  });
});

describe("adding", () => {
  const state = (over: Partial<AddState>): AddState => ({ ...initial_state(), ...over });
  const media = (over: Partial<Extract<ProbeResult, { type: "media" }>> = {}): ProbeResult => ({
    type: "media", url: "https://v.test/w", title: "Clip", thumbnail: "https://v.test/t.jpg", formats: [], isPlaylist: false, entries: [], ...over,
  });

  it.each<[string, Partial<AddState>, boolean]>([
    ["no result", {}, false],
    ["a file", { result: file }, true],
    ["a file while reading", { result: file, busy: true }, false],
    ["a video without a format", { result: media() }, false],
    ["a video with a format", { result: media(), format: fmt({}) }, true],
    ["a playlist with nothing checked", { result: media({ isPlaylist: true, entries: [{ url: "u", title: "t" }] }) }, false],
    ["a torrent with one file", { result: torrent, selection: new Set([1]) }, true],
    ["a torrent with none", { result: torrent }, false],
  ])("can add: %s → %s", (_n, over, ok) => expect(can_add(state(over))).toBe(ok));

  it("a file sends its name, folder, queue and a checksum only when one is typed", () => {
    const s = state({ result: file, name: "y.zip", folder: "/dl", connections: 4, checksum: { algo: "md5", value: "  " } });
    expect(build_submission(s, true)).toEqual({
      one: { url: file.type === "file" ? file.url : "", pageUrl: null, headers: {}, cookies: null, dir: "/dl", queue: "scheduled", connections: 4, thumbnail: null, fileName: "y.zip", kind: "http", checksum: null },
    });
    const withSum = build_submission({ ...s, name: "", checksum: { algo: "md5", value: " ab12 " } }, false);
    expect(withSum).toMatchObject({ one: { fileName: null, queue: null, checksum: { algo: "md5", expected: "ab12" } } });
  });

  it.each<[string, Partial<FormatOption>, object, number | null]>([
    ["a convert format rounds its rate", { kind: "convert", tbr: 191.6, label: "MP3", size: 5 }, { audioFormat: "mp3", audioKbps: 192, label: "MP3" }, 5],
    ["a convert format without rate uses 320", { kind: "convert", tbr: null, label: "MP3" }, { audioFormat: "mp3", audioKbps: 320, label: "MP3" }, null],
    ["a video names its container", { kind: "video", selector: "137+140", label: "1080p", ext: "mp4" }, { format: "137+140", label: "1080p MP4" }, null],
  ])("single video: %s", (_n, f, expected, size) => {
    const sub = build_submission(state({ result: media(), format: fmt(f), name: "" }), false);
    expect(sub).toMatchObject({ one: { kind: "media", title: "Clip", media: expected, sizeHint: size, thumbnail: "https://v.test/t.jpg" } });
  });

  it("a playlist sends the checked entries in order with the preset", () => {
    const entries = [{ url: "u0", title: "0" }, { url: "u1", title: "1" }, { url: "u2", title: "2" }];
    const sub = build_submission(state({ result: media({ isPlaylist: true, entries }), selection: new Set([2, 0]), preset: "mp3" }), false);
    expect(sub && "many" in sub ? sub.many.map((r) => [r.url, r.media]) : null).toEqual([
      ["u0", { audioFormat: "mp3", audioKbps: 320, label: "MP3 320 kbps" }],
      ["u2", { audioFormat: "mp3", audioKbps: 320, label: "MP3 320 kbps" }],
    ]);
    const best = build_submission(state({ result: media({ isPlaylist: true, entries }), selection: new Set([1]) }), false);
    expect(best).toMatchObject({ many: [{ url: "u1", kind: "media", media: { format: "bv*+ba/b", label: "Best quality" } }] });
  });

  it.each<[string, number[], number[] | null, string | null, string]>([
    ["all files send null", [0, 1], null, null, "magnet:?xt=urn:btih:ab"],
    ["one unchecked sends the rest", [1], [1], null, "magnet:?xt=urn:btih:ab"],
    ["a stored file is named by its path", [0, 1], null, "/data/s.torrent", "torrent-file:/data/s.torrent"],
  ])("torrent: %s", (_n, sel, expected, stored, url) => {
    const sub = build_submission(state({ result: torrent, selection: new Set(sel), stored, text: " magnet:?xt=urn:btih:ab " }), false);
    expect(sub).toMatchObject({ one: { url, kind: "torrent", title: "T", torrentSelection: expected } });
  });

  it("a playlist add toasts the number added and the first error; a failed add keeps the dialog", async () => {
    const { api, toast, model } = deferred_api();
    model.state = { ...model.state, result: media({ isPlaylist: true, entries: [{ url: "a", title: "a" }, { url: "b", title: "b" }] }), selection: new Set([0, 1]) };
    expect(await model.submit(false)).toBe(true);
    expect(toast).toHaveBeenCalledWith({ title: "2 videos added", text: "one failed" });
    model.state = { ...model.state, result: file };
    api.add.mockRejectedValueOnce("Disk is full");
    expect(await model.submit(false)).toBe(false);
    expect(model.state.error).toBe("Disk is full");
  });
});
