import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { use_transport, type EventHandler, type Transport } from "../src/bridge";
import { CompletePopup, ConfirmPopup, DownloadsWidget } from "../src/components/Popups";
import {
  confirm_options, folder_for, follow_completed, follow_tick, follow_upsert, progress_line, progress_of, queue_text,
  route_id, staged_meta, widget_head, widget_upsert, type Follow, type Staged,
} from "../src/logic/popups";
import type { Download, DownloadTick, Settings } from "../src/types";
import { dl } from "./fixtures";

beforeAll(() => {
  globalThis.ResizeObserver ??= class { observe() {} unobserve() {} disconnect() {} } as unknown as typeof ResizeObserver;
});

const settings = (over: Partial<Settings> = {}): Settings => ({
  downloadDir: "/home/u/Downloads", speedLimitKbps: 0, theme: "light", onboardingDone: true,
  schedule: { enabled: false, startMinute: 0, stopMinute: 0, days: [], whenDone: "none" }, sortIntoCategories: true, categoryDirs: { video: "/media/v" }, ...over,
});
const staged = (over: Partial<Staged> = {}): Staged => ({
  name: "song.mp3", dir: "/home/u/Downloads/Music", kind: "http", category: "Music", title: "", url: "https://www.example.test/a/song.mp3",
  size: 5 * 1024 * 1024, formatLabel: null, ...over,
});
const tick = (id: string, over: Partial<DownloadTick> = {}): DownloadTick =>
  ({ id, status: "downloading", done: 10, total: 100, speed: 5, eta: 3, connections: 4, ...over });

describe("confirm popup decisions", () => {
  it("proposes the folder of the chosen category", () => {
    expect(folder_for(settings(), "Music", "/x")).toBe("/home/u/Downloads/Music");
    expect(folder_for(settings(), "Video", "/x")).toBe("/media/v");
    expect(folder_for(settings({ sortIntoCategories: false }), "Video", "/x")).toBe("/home/u/Downloads");
    expect(folder_for(null, "Video", "/x")).toBe("/x");
  });

  it("sends a file name only when it really changed", () => {
    const s = staged();
    expect(confirm_options(s, "song.mp3", "", false)).toEqual({ fileName: null, description: null, rememberDir: false });
    expect(confirm_options(s, "  song.mp3  ", " note ", true)).toEqual({ fileName: null, description: "note", rememberDir: true });
    expect(confirm_options(s, "other.mp3", "", false).fileName).toBe("other.mp3");
  });

  it.each([
    [{}, "5.0 MB · example.test"],
    [{ size: null, kind: "torrent", url: "magnet:?xt=urn:btih:abc" }, "Torrent"],
    [{ size: null, kind: "media", formatLabel: "1080p" }, "Video · 1080p · example.test"],
    [{ size: null, url: "not a url" }, "Size unknown until started"],
  ])("meta line of %o", (over, want) => expect(staged_meta(staged(over as Partial<Staged>))).toBe(want));

  it("reads the id and the number waiting from a route or a confirm event", () => {
    expect(route_id("confirm?id=abc")).toEqual({ id: "abc", waiting: null });
    expect(route_id("confirm?id=abc&waiting=2")).toEqual({ id: "abc", waiting: 2 });
    expect(route_id({ id: "x", waiting: 1 })).toEqual({ id: "x", waiting: 1 });
    expect(route_id({ id: 7 })).toEqual({ id: "", waiting: null });
    expect(queue_text(0)).toBe("");
    expect(queue_text(2)).toBe("1 of 3");
  });

  it("keeps a paused state against later ticks until an upsert says it runs again", () => {
    const rec = dl({ id: "r", status: "downloading", total: 100 });
    let f: Follow = { record: rec, live: null, memory: rec.status };
    f = follow_tick(f, [tick("r")]);
    expect(progress_of(f).status).toBe("downloading");
    f = follow_upsert(f, { ...rec, status: "paused" });
    f = follow_tick(f, [tick("r", { done: 20 })]);
    expect(progress_of(f)).toMatchObject({ status: "paused", paused: true, done: 20 });
    f = follow_upsert(f, { ...rec, status: "downloading" });
    f = follow_tick(f, [tick("r", { done: 30 })]);
    expect(progress_of(f).status).toBe("downloading");
    f = follow_completed(f, { ...rec, status: "completed", total: 100 });
    expect(progress_line(progress_of(f)).bold).toBe("Done");
  });

  it("writes the progress line", () => {
    const rec = dl({ id: "r", kind: "http", resumable: false, status: "downloading", total: 1000, done: 50, speed: 2048, connections: 3 });
    const line = progress_line(progress_of({ record: rec, live: null, memory: "downloading" }));
    expect(line.bold).toBe("5.0%");
    expect(line.rest).toEqual(["2.0 KB/s"]);
    expect(line.right).toEqual(["50 B / 1000 B", "3 conn", "no resume"]);
    expect(progress_line(progress_of({ record: dl({ total: 0, done: 0 }), live: null, memory: "queued" })).bold).toBe("Starting…");
  });
});

describe("widget list rules", () => {
  it("puts a new unfinished download first, updates in place, drops a finished one", () => {
    let rows = [dl({ id: "a", status: "queued" })];
    rows = widget_upsert(rows, dl({ id: "b", status: "downloading" }));
    expect(rows.map((d) => d.id)).toEqual(["b", "a"]);
    rows = widget_upsert(rows, dl({ id: "a", status: "paused" }));
    expect(rows.map((d) => d.status)).toEqual(["downloading", "paused"]);
    rows = widget_upsert(rows, dl({ id: "b", status: "completed" }));
    expect(rows.map((d) => d.id)).toEqual(["a"]);
  });

  it("titles the card by what runs", () => {
    expect(widget_head([])).toEqual({ title: "Velloran", sub: "Idle" });
    expect(widget_head([dl({ status: "queued" }), dl({ status: "paused" })])).toEqual({ title: "2 paused / waiting", sub: "Idle" });
    expect(widget_head([dl({ status: "downloading", speed: 2048 }), dl({ status: "queued" })])).toEqual({ title: "1 downloading", sub: "2.0 KB/s" });
  });
});

// A transport that answers from a table and lets the test emit events.
function fake(table: Record<string, (a: Record<string, unknown>) => unknown>) {
  const handlers = new Map<string, Set<EventHandler>>();
  const calls: [string, Record<string, unknown>][] = [];
  const t: Transport = {
    invoke: async (c, a) => {
      calls.push([c, a]);
      const body = table[c];
      return body ? body(a) : null;
    },
    listen: async (e, h) => {
      if (!handlers.has(e)) handlers.set(e, new Set());
      handlers.get(e)!.add(h);
      return () => handlers.get(e)!.delete(h);
    },
    window_op: () => undefined,
    open_dialog: async () => null,
    save_dialog: async () => null,
  };
  use_transport(t);
  const emit = (e: string, p: unknown) => act(() => handlers.get(e)?.forEach((h) => h(p)));
  const called = (c: string) => calls.filter(([n]) => n === c).map(([, a]) => a);
  return { emit, called };
}
afterEach(() => {
  cleanup();
  use_transport(null);
});

describe("confirm popup", () => {
  const started = dl({ id: "new1", status: "downloading", total: 100, done: 0, fileName: "song.mp3" });
  const table = () => ({
    get_settings: () => settings(),
    pending_add: (a: Record<string, unknown>) => {
      if (a.id === "gone") throw "This download request has expired";
      return staged({ name: a.id === "s2" ? "second.zip" : "song.mp3" });
    },
    confirm_add: () => started,
    list_downloads: () => [started],
  });

  it("loads the staged request, switches the folder with the category, starts and follows it", async () => {
    const f = fake(table());
    render(<ConfirmPopup route="confirm?id=s1" />);
    expect(await screen.findByText("5.0 MB · example.test")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Category"), { target: { value: "Video" } });
    expect(screen.getByTitle("/media/v — click to change")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    expect(screen.getByText(/Remember this folder for Video/)).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Start" })));
    expect(f.called("confirm_add")[0]).toMatchObject({ id: "s1", dir: "/media/v", startPaused: false, fileName: null });
    expect(await screen.findByRole("button", { name: "Pause" })).toBeTruthy();
    await f.emit("download:upsert", { ...started, status: "paused" });
    await f.emit("downloads:tick", [tick("new1", { done: 40 })]);
    expect(screen.getByRole("button", { name: "Resume" })).toBeTruthy();
  });

  it("has the keyboard on its main button, not on the head's Minimize: Start, then Pause, then Open", async () => {
    const f = fake(table());
    render(<ConfirmPopup route="confirm?id=s1" />);
    // The card moves the keyboard once it has drawn the request: wait for that, not for a frame.
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "Start" })));
    // A field the user went to keeps the keyboard while the card changes.
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    const name = screen.getByLabelText("File name");
    name.focus();
    await f.emit("confirm:add", { id: "s2", waiting: 1 });
    expect(document.activeElement).toBe(name);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Start" })));
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "Pause" })));
    await f.emit("download:completed", { ...started, status: "completed" });
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "Open" })));
  });

  it("a started download whose checksum fails ends as that failure, not as Done", async () => {
    const f = fake(table());
    render(<ConfirmPopup route="confirm?id=s1" />);
    await screen.findByText("5.0 MB · example.test");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Start" })));
    await screen.findByRole("button", { name: "Pause" });
    await f.emit("download:completed", { ...started, status: "completed", checksum: { algo: "sha256", expected: "ab", actual: "cd", ok: false } });
    expect(document.querySelector(".pv-line b")?.textContent).toBe("Checksum does not match");
    expect(screen.queryByText("Done")).toBeNull();
    expect(screen.getByRole("img").getAttribute("aria-label")).toBe("Checksum does not match");
  });

  it("Later confirms paused and hides the window without a progress view", async () => {
    const f = fake(table());
    render(<ConfirmPopup route="confirm?id=s1" />);
    await screen.findByText("5.0 MB · example.test");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Later" })));
    expect(f.called("confirm_add")[0]).toMatchObject({ startPaused: true });
    expect(f.called("close_popup").length).toBe(1);
    expect(screen.queryByRole("button", { name: "Pause" })).toBeNull();
  });

  it("an expired request shows the command's sentence, and Close cancels it", async () => {
    const f = fake(table());
    render(<ConfirmPopup route="confirm?id=gone" />);
    expect(await screen.findByText("This download request has expired")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Start" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(f.called("cancel_add")).toEqual([{ id: "gone" }]);
    await waitFor(() => expect(f.called("close_popup").length).toBe(1));
  });

  it("shows how many wait and takes the next request the native side routes to it", async () => {
    const f = fake(table());
    render(<ConfirmPopup route="confirm?id=s1" />);
    await screen.findByText("5.0 MB · example.test");
    await f.emit("confirm:add", { id: "s2", waiting: 1 });
    expect(screen.getByText("1 of 2")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Cancel" })));
    expect(f.called("cancel_add")).toEqual([{ id: "s1" }]);
    await f.emit("popup:route", "confirm?id=s2");
    expect(await screen.findByText("second.zip")).toBeTruthy();
    expect(screen.queryByText("1 of 2")).toBeNull();
  });

  // The window hides once the drop is answered: hidden while the request still waits, the popup
  // would be shown again for it.
  it("Escape drops the request it asks about, and only hides the window once the download runs", async () => {
    let dropped: (v: null) => void = () => undefined;
    const f = fake({ ...table(), cancel_add: () => new Promise<null>((resolve) => (dropped = resolve)) });
    render(<ConfirmPopup route="confirm?id=s1" />);
    await screen.findByText("5.0 MB · example.test");
    fireEvent.keyDown(screen.getByRole("button", { name: "Start" }), { key: "Escape" });
    expect(f.called("cancel_add")).toEqual([{ id: "s1" }]);
    await act(async () => undefined);
    expect(f.called("close_popup")).toEqual([]);
    await act(async () => dropped(null));
    expect(f.called("close_popup").length).toBe(1);
    await f.emit("popup:route", "confirm?id=s2");
    await screen.findByText("second.zip");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Start" })));
    fireEvent.keyDown(await screen.findByRole("button", { name: "Pause" }), { key: "Escape" });
    expect(f.called("close_popup").length).toBe(2);
    expect(f.called("cancel_add")).toEqual([{ id: "s1" }]);
    expect(f.called("remove")).toEqual([]);
  });

  it("Escape while the answer to Start is on its way drops nothing", async () => {
    const f = fake({ ...table(), confirm_add: () => new Promise<Download>(() => undefined) });
    render(<ConfirmPopup route="confirm?id=s1" />);
    await screen.findByText("5.0 MB · example.test");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Start" })));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(f.called("cancel_add")).toEqual([]);
    expect(f.called("close_popup")).toEqual([]);
  });

  it.each([
    ["Start", true],
    ["Later", true],
    ["Start", false],
  ])("an answer to %s (success: %s) that comes after the route to the next request leaves the next one on the card", async (button, succeeds) => {
    let answer: (d: Download) => void = () => undefined;
    const f = fake({
      ...table(),
      confirm_add: () => new Promise<Download>((resolve, reject) => {
        answer = succeeds ? resolve : () => reject("The server refused the download");
      }),
    });
    render(<ConfirmPopup route="confirm?id=s1&waiting=1" />);
    await screen.findByText("5.0 MB · example.test");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: button })));
    expect(f.called("confirm_add")[0]).toMatchObject({ id: "s1" });
    await f.emit("popup:route", "confirm?id=s2");
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    expect((await screen.findByLabelText<HTMLInputElement>("File name")).value).toBe("second.zip");
    await act(async () => answer(started));
    expect(screen.queryByRole("button", { name: "Pause" })).toBeNull();
    expect(screen.getByLabelText<HTMLInputElement>("File name").value).toBe("second.zip");
    expect(screen.getByRole("button", { name: "Start" })).toBeTruthy();
    expect(screen.queryByText("The server refused the download")).toBeNull();
    expect(f.called("close_popup").length).toBe(0);
  });
});

describe("complete popup", () => {
  const done = dl({ id: "c1", status: "completed", total: 2048, fileName: "report.pdf", dir: "/home/u/Downloads" });

  it("Open with the box ticked opens, turns the popups off and hides; minimize applies nothing", async () => {
    const f = fake({ list_downloads: () => [done], get_settings: () => settings() });
    render(<CompletePopup route="done?id=c1" />);
    expect(await screen.findByText("2.0 KB · saved in /home/u/Downloads")).toBeTruthy();
    expect(f.called("list_downloads")).toEqual([{ ids: ["c1"], statuses: null }]);
    fireEvent.click(screen.getByLabelText("Don't show again"));
    fireEvent.click(screen.getByRole("button", { name: "Minimize" }));
    expect(f.called("suppress_complete_popup").length).toBe(0);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Open" })));
    expect(f.called("open_file")).toEqual([{ id: "c1" }]);
    expect(f.called("suppress_complete_popup").length).toBe(1);
    expect(f.called("close_popup").length).toBe(1);
  });

  it("Open or Folder that fails says why in the card, which stays until one works", async () => {
    const cases = [
      { button: "Open", command: "open_file", error: "The file is not on disk any more" },
      { button: "Folder", command: "show_in_folder", error: "No application is registered as handling this file" },
    ];
    for (const c of cases) {
      let failing = true;
      const f = fake({
        list_downloads: () => [done], get_settings: () => settings(),
        [c.command]: () => { if (failing) throw c.error; return null; },
      });
      render(<CompletePopup route="done?id=c1" />);
      await screen.findByText("report.pdf");
      fireEvent.click(screen.getByLabelText("Don't show again"));
      await act(async () => fireEvent.click(screen.getByRole("button", { name: c.button })));
      expect(screen.getByRole("alert").textContent).toBe(c.error);
      expect(f.called("close_popup").length).toBe(0);
      expect(f.called("suppress_complete_popup").length).toBe(0);
      failing = false;
      await act(async () => fireEvent.click(screen.getByRole("button", { name: c.button })));
      expect(screen.queryByRole("alert")).toBeNull();
      expect(f.called(c.command).length).toBe(2);
      expect(f.called("suppress_complete_popup").length).toBe(1);
      expect(f.called("close_popup").length).toBe(1);
      cleanup();
    }
  });

  it.each([
    [false, 0],
    [true, 1],
  ])("Escape closes the card like its Close (Don't show again ticked: %s)", async (ticked, suppressed) => {
    const f = fake({ list_downloads: () => [done], get_settings: () => settings() });
    render(<CompletePopup route="done?id=c1" />);
    await screen.findByText("report.pdf");
    const box = screen.getByLabelText("Don't show again");
    if (ticked) fireEvent.click(box);
    fireEvent.keyDown(box, { key: "Escape" });
    expect(f.called("suppress_complete_popup").length).toBe(suppressed);
    expect(f.called("close_popup").length).toBe(1);
    expect(f.called("open_file")).toEqual([]);
  });

  // The check the user asked for decides the card's mark and line: only a failed one is told as
  // a failure, a passed one or none as the plain completion.
  it.each<[string, Download["checksum"], string, string]>([
    ["no check", null, "Completed", "2.0 KB · saved in /home/u/Downloads"],
    ["a check that passed", { algo: "sha256", expected: "ab", actual: "ab", ok: true }, "Completed", "2.0 KB · saved in /home/u/Downloads"],
    ["a check that failed", { algo: "sha256", expected: "ab", actual: "cd", ok: false }, "Checksum does not match",
      "Checksum does not match · 2.0 KB · saved in /home/u/Downloads"],
  ])("%s: the mark and the line", async (_n, checksum, mark, line) => {
    fake({ list_downloads: () => [{ ...done, checksum }], get_settings: () => settings() });
    render(<CompletePopup route="done?id=c1" />);
    await screen.findByText("report.pdf");
    expect(screen.getByRole("img").getAttribute("aria-label")).toBe(mark);
    expect(document.querySelector(".pv-meta")?.textContent).toBe(line);
  });

  it("a route to an id no longer listed shows the plain title and Open only closes", async () => {
    const f = fake({ list_downloads: () => [done], get_settings: () => settings() });
    render(<CompletePopup route="done?id=c1" />);
    await screen.findByText("report.pdf");
    await f.emit("popup:route", "done?id=gone");
    expect(await screen.findByText("Download complete")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Open" })));
    expect(f.called("open_file").length).toBe(0);
    expect(f.called("close_popup").length).toBe(1);
  });
});

describe("downloads widget", () => {
  it("shows eight rows and a button for the rest; paused rows offer resume", async () => {
    const rows: Download[] = Array.from({ length: 9 }, (_, i) => dl({ id: `w${i}`, status: i === 0 ? "paused" : "queued", fileName: `f${i}.bin` }));
    const f = fake({ list_downloads: () => [...rows, dl({ status: "completed" })], get_settings: () => settings() });
    render(<DownloadsWidget />);
    expect(await screen.findByText("+1 more · open app")).toBeTruthy();
    expect(document.querySelectorAll(".wgt-row").length).toBe(8);
    expect(screen.getByText("9 paused / waiting")).toBeTruthy();
    // Only the unfinished records are asked for, not the whole list.
    expect(f.called("list_downloads")).toEqual([{ ids: null, statuses: ["downloading", "merging", "verifying", "probing", "queued", "paused"] }]);
    await f.emit("download:upsert", dl({ id: "fresh", status: "downloading", fileName: "fresh.bin" }));
    expect(document.querySelector(".wgt-row .wt")?.textContent).toBe("fresh.bin");
    await f.emit("download:completed", { id: "fresh" });
    expect(screen.getAllByRole("button", { name: "Resume" }).length).toBe(8);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(f.called("close_popup").length).toBe(1);
  });
});
