import { readFileSync } from "node:fs";
import { join } from "node:path";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { use_transport } from "../src/bridge";
import { MainView } from "../src/components/MainView";
import { ask_list_early, read_settings_first, take_early_list } from "../src/early";
import { ToastHost } from "../src/components/controls";
import { make_mock } from "../src/mock/mock-bridge";
import type { Download, Settings } from "../src/types";
import { dl } from "./fixtures";

beforeAll(() => {
  globalThis.ResizeObserver ??= class { observe() {} unobserve() {} disconnect() {} } as unknown as typeof ResizeObserver;
  window.matchMedia ??= ((q: string) => ({ matches: false, media: q, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
});

let mock: ReturnType<typeof make_mock>;
let calls: [string, Record<string, unknown>][];
beforeEach(() => {
  mock = make_mock("empty");
  calls = [];
  const invoke = mock.invoke.bind(mock);
  mock.invoke = (c, a) => (calls.push([c, a]), invoke(c, a));
  use_transport(mock);
});
afterEach(() => {
  cleanup();
  use_transport(null);
});

const titles = () => [...document.querySelectorAll(".row .rtitle")].map((e) => e.textContent);
async function draw() {
  render(<ToastHost><MainView /></ToastHost>);
  await screen.findByText("No downloads yet");
}
const emit = (e: string, p: unknown) => act(() => mock.emit(e, p));

describe("the first frame", () => {
  afterEach(() => {
    document.documentElement.removeAttribute("data-theme");
    document.documentElement.removeAttribute("data-welcome");
  });

  it.each([
    ["a first run", false, "dark", 1],
    ["a first run in the light palette", false, "light", 1],
    ["a later run", true, "light", 0],
  ])("%s: the welcome and the palette are decided before the view is drawn", async (_, done, theme, welcomes) => {
    const stored = await mock.invoke("get_settings", {}) as Settings;
    await read_settings_first(async () => ({ ...stored, onboardingDone: done, theme }));
    expect(document.documentElement.dataset.theme).toBe(theme);
    // Until the welcome is drawn the page shows its navy, not the palette's background.
    expect(document.documentElement.hasAttribute("data-welcome")).toBe(welcomes === 1);
    calls = [];
    render(<ToastHost><MainView /></ToastHost>);
    // The view as first drawn: a first run's welcome covers it at once, without fading in.
    const welcome = screen.queryAllByRole("dialog", { name: "Welcome to Velloran" });
    expect(welcome.length).toBe(welcomes);
    if (welcomes) expect(["", "1"]).toContain(welcome[0].style.opacity);
    await act(async () => { await new Promise((r) => setTimeout(r, 50)); });
    expect(calls.filter(([c]) => c === "get_settings").length).toBe(0);
    if (welcomes) {
      // Once it is over, the main view stands on its palette's background.
      fireEvent.click(screen.getByRole("button", { name: "Get started" }));
      await act(async () => fireEvent.click(await screen.findByRole("button", { name: "Skip" })));
      await vi.waitFor(() => expect(document.documentElement.hasAttribute("data-welcome")).toBe(false));
    }
  });

  it("a failed read draws the main view in the light palette", async () => {
    await read_settings_first(async () => { throw "no manager"; });
    expect(document.documentElement.dataset.theme).toBe("light");
  });
});

describe("main view follows events", () => {
  it("keeps a download added while the first list was on its way", async () => {
    render(<ToastHost><MainView /></ToastHost>);
    await emit("download:upsert", dl({ id: "early", fileName: "early.bin" }));
    await emit("downloads:tick", [{ id: "early", status: "downloading", done: 5, total: 10, speed: 1, eta: 1, connections: 1, peers: null, uploadSpeed: null }]);
    await new Promise((r) => setTimeout(r, 100));
    await vi.waitFor(() => expect(calls.some(([c]) => c === "list_downloads")).toBe(true));
    expect(titles()).toEqual(["early.bin"]);
    expect(document.querySelector(".row .st")?.textContent).toBe("Downloading 50%");
  });

  it("takes the list asked for before it was drawn, with the changes announced meanwhile", async () => {
    const invoke = mock.invoke.bind(mock);
    mock.invoke = (c, a) => (c === "list_downloads" ? (calls.push([c, a]), Promise.resolve([dl({ id: "old", fileName: "old.bin", createdAt: 1 })])) : invoke(c, a));
    ask_list_early();
    // Announced after the list was asked for and before the view listens.
    mock.emit("download:upsert", dl({ id: "new", fileName: "new.bin", createdAt: 2 }));
    mock.emit("downloads:tick", [{ id: "old", status: "downloading", done: 5, total: 10, speed: 1, eta: 1, connections: 1, peers: null, uploadSpeed: null }]);
    mock.emit("download:removed", { id: "gone" });
    render(<ToastHost><MainView /></ToastHost>);
    await vi.waitFor(() => expect(titles().sort()).toEqual(["new.bin", "old.bin"]));
    expect(document.querySelector('.row[data-id="old"] .st')?.textContent).toBe("Downloading 50%");
    // Asked once, and the early listeners are gone: later events reach the view only.
    expect(calls.filter(([c]) => c === "list_downloads").length).toBe(1);
    expect(take_early_list()).toBeNull();
    await emit("download:removed", { id: "new" });
    await vi.waitFor(() => expect(titles()).toEqual(["old.bin"]));
  });

  it("puts new rows on top, merges ticks, and drops removed rows", async () => {
    await draw();
    const a = dl({ id: "a", fileName: "a.bin", status: "downloading", total: 1000, done: 10, createdAt: 1 });
    await emit("download:upsert", a);
    await emit("download:upsert", dl({ id: "b", fileName: "b.bin", createdAt: 2 }));
    expect(titles()).toEqual(["a.bin", "b.bin"]);
    await emit("downloads:tick", [{ id: "a", status: "downloading", done: 500, total: 1000, speed: 2048, eta: 3, connections: 2, peers: null, uploadSpeed: null }]);
    expect(document.querySelector('.row[data-id="a"] .meta')?.textContent).toContain("Downloading 50%");
    await emit("download:upsert", { ...a, status: "paused" } as Download);
    await emit("downloads:tick", [{ id: "a", status: "downloading", done: 600, total: 1000, speed: 1, eta: 3, connections: 2, peers: null, uploadSpeed: null }]);
    expect(document.querySelector('.row[data-id="a"] .st')?.textContent).toBe("Paused");
    await emit("download:removed", { id: "a" });
    await vi.waitFor(() => expect(titles()).toEqual(["b.bin"]));
  });

  it("shows a red toast when a download fails for good", async () => {
    await draw();
    await emit("download:failed", dl({ title: "x", error: "Disk write failed" }));
    expect(screen.getByText("Download failed").closest(".toast")?.className).toContain("bad");
    expect(screen.getByText("Disk write failed")).toBeTruthy();
  });
});

describe("notices about the data files", () => {
  const notice = (serial: number, title: string) => ({ serial, title, text: `${title}: what happened and where` });
  const shown = (title: string) => [...document.querySelectorAll(".toast")].filter((t) => t.querySelector(".ttitle")?.textContent === title);

  it("shows those from before the page and each new one once, red, and keeps them past newer toasts", async () => {
    const invoke = mock.invoke;
    mock.invoke = (c, a) => (c === "list_notices" ? Promise.resolve([notice(1, "The download list was damaged")]) : invoke(c, a));
    await draw();
    await vi.waitFor(() => expect(shown("The download list was damaged").length).toBe(1));
    expect(shown("The download list was damaged")[0].className).toContain("bad");
    expect(screen.getByText("The download list was damaged: what happened and where")).toBeTruthy();
    // The same notice again (its event raced the start-up answer) is not shown twice; a notice
    // told again has a serial of its own and is.
    await emit("app:notice", notice(1, "The download list was damaged"));
    await emit("app:notice", notice(2, "The download list could not be saved"));
    await emit("app:notice", notice(3, "The download list could not be saved"));
    expect(shown("The download list was damaged").length).toBe(1);
    expect(shown("The download list could not be saved").length).toBe(2);
    for (let i = 0; i < 4; i++) await emit("download:failed", dl({ id: `f${i}`, title: "x", error: `failure ${i}` }));
    expect(shown("The download list was damaged").length).toBe(1);
    expect(shown("The download list could not be saved").length).toBe(2);
    expect(screen.queryByText("failure 3")).toBeTruthy();
  });
});

describe("keys and paste", () => {
  it("Ctrl+N opens the add dialog; a pasted link opens it seeded, once", async () => {
    await draw();
    fireEvent.keyDown(window, { key: "n", ctrlKey: true });
    expect(await screen.findByRole("dialog", { name: "Add download" })).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    const paste = (text: string) => {
      const e = new Event("paste", { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
      e.clipboardData = { getData: () => text };
      act(() => void window.dispatchEvent(e));
    };
    paste("  https://files.test/big.iso  ");
    const field = await screen.findByPlaceholderText<HTMLInputElement>("Paste a link: file, video page or magnet");
    expect(field.value).toBe("https://files.test/big.iso");
    paste("https://files.test/other.iso");
    expect(field.value).toBe("https://files.test/big.iso");
  });

  it("Delete removes the selection from the list only, but not while typing", async () => {
    await draw();
    const x = dl({ id: "x", fileName: "x.bin", status: "completed" });
    mock.rows.push(x);  // the program holds it, so its removal is done and counted
    await emit("download:upsert", x);
    fireEvent.click(document.querySelector('.row[data-id="x"]')!);
    const search = document.querySelector<HTMLInputElement>(".search input")!;
    search.focus();
    fireEvent.keyDown(search, { key: "Delete" });
    expect(calls.some(([c]) => c === "remove")).toBe(false);
    search.blur();
    fireEvent.keyDown(window, { key: "Delete" });
    await vi.waitFor(() => expect(calls.find(([c]) => c === "remove")).toEqual(["remove", { id: "x", deleteFile: false }]));
    expect(await screen.findByText("Removed 1 from the list")).toBeTruthy();
  });
});

describe("the end of a download, told in a toast", () => {
  it.each<[string, Download["checksum"], string, string | null]>([
    ["no check", null, "Download complete", "Open"],
    ["a check that passed", { algo: "md5", expected: "ab", actual: "ab", ok: true }, "Download complete", "Open"],
    ["a check that failed", { algo: "md5", expected: "ab", actual: "cd", ok: false }, "Checksum does not match", null],
  ])("%s", async (_n, checksum, title, action) => {
    await draw();
    await emit("download:completed", dl({ id: "z", title: "archive.zip", fileName: "archive.zip", status: "completed", checksum }));
    const shown = (await screen.findByText(title)).closest(".toast")!;
    expect(shown.textContent).toContain("archive.zip");
    expect(shown.querySelector("button.tact")?.textContent ?? null).toBe(action);
  });
});

describe("the menu bar from the keyboard", () => {
  const first_item = () => document.querySelector(".menu [role=menuitem]")?.textContent ?? null;
  const key = (key: string, more: Record<string, unknown> = {}) => act(() => void fireEvent.keyDown(document.activeElement ?? window, { key, ...more }));
  const menu_gone = () => vi.waitFor(() => expect(document.querySelector(".menu")).toBeNull());

  it("F10 opens the first menu, Left and Right go round the bar, Escape closes and gives the focus back", async () => {
    await draw();
    const search = document.querySelector<HTMLInputElement>(".search input")!;
    act(() => search.focus());
    key("F10");
    await vi.waitFor(() => expect(first_item()).toBe("Add new download…   Ctrl+N"));
    await vi.waitFor(() => expect(document.activeElement?.getAttribute("role")).toBe("menuitem"));
    for (const [step, first] of [
      ["ArrowRight", "Resume"], ["ArrowLeft", "Add new download…   Ctrl+N"], ["ArrowLeft", "Help & FAQ"], ["ArrowRight", "Add new download…   Ctrl+N"],
    ] as const) {
      key(step);
      await vi.waitFor(() => expect(first_item(), step).toBe(first));
      await vi.waitFor(() => expect(document.activeElement?.closest(".menu")).not.toBeNull());
    }
    key("Escape");
    await menu_gone();
    await vi.waitFor(() => expect(document.activeElement).toBe(search));
  });

  it("Alt and a menu's underlined letter opens that menu, but not over a dialog", async () => {
    await draw();
    expect([...document.querySelectorAll(".mb u")].map((u) => u.textContent)).toEqual(["T", "F", "D", "V", "H"]);
    for (const [letter, first] of [["v", "Hide categories"], ["d", "Resume all"], ["h", "Help & FAQ"]]) {
      key(letter, { altKey: true });
      await vi.waitFor(() => expect(first_item(), letter).toBe(first));
    }
    key("Escape");
    await menu_gone();
    // Alt with a letter no menu has, Shift+F10 (the row menu's key) and Ctrl+Alt: nothing.
    for (const [k, more] of [["x", { altKey: true }], ["F10", { shiftKey: true }], ["f", { altKey: true, ctrlKey: true }]] as const) {
      key(k, more);
      expect(document.querySelector(".menu"), k).toBeNull();
    }
    fireEvent.click(screen.getByRole("button", { name: "Options" }));
    await screen.findByRole("dialog", { name: "Settings" });
    // The keys' handler opens a menu at once, within the key's own drawing.
    key("F10");
    key("f", { altKey: true });
    expect(document.querySelector(".menu")).toBeNull();
  });
});

describe("the popups and the main window's own dialogs and menus", () => {
  it("the program hears when a dialog or a menu covers the window, and when none does any more", async () => {
    const ops: string[] = [];
    mock.window_op = (op) => void ops.push(op);
    await draw();
    expect(ops).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Downloads" }));
    await screen.findByRole("menu");
    expect(ops).toEqual(["overlay_open"]);
    // From the menu into a dialog: still covered, nothing more to say.
    fireEvent.click(screen.getByRole("menuitem", { name: "Options…" }));
    await screen.findByRole("dialog", { name: "Settings" });
    expect(ops).toEqual(["overlay_open"]);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(ops).toEqual(["overlay_open", "overlay_closed"]));
    fireEvent.keyDown(window, { key: "n", ctrlKey: true });
    await screen.findByRole("dialog", { name: "Add download" });
    expect(ops).toEqual(["overlay_open", "overlay_closed", "overlay_open"]);
  });
});

describe("a copied link", () => {
  const offers = () => [...document.querySelectorAll(".toast")].filter((t) => t.querySelector(".ttitle")?.textContent === "Link copied");

  it("is offered while it is not in the list, and the offer goes once it is added", async () => {
    await draw();
    await emit("clipboard:link", { url: "https://files.test/a.iso" });
    expect(offers().length).toBe(1);
    // Not over a dialog: the style sheet keeps an offer out of an open dialog's way.
    expect(offers()[0].classList.contains("offer")).toBe(true);
    await emit("download:upsert", dl({ id: "other", url: "https://files.test/b.iso" }));
    expect(offers().length).toBe(1);
    await emit("download:upsert", dl({ id: "a", url: "https://files.test/a.iso" }));
    await vi.waitFor(() => expect(offers().length).toBe(0));
    // Copied again once it is in the list: nothing to offer.
    await emit("clipboard:link", { url: "https://files.test/a.iso" });
    expect(offers().length).toBe(0);
  });

  it("is not drawn over an open dialog", () => {
    const css = readFileSync(join(__dirname, "../src/styles.css"), "utf8");
    expect(css).toMatch(/^body:has\(\.scrim, \.onb\) \.toast\.offer \{ display: none; \}/m);
  });
});

describe("the style sheet's rules for what the page cannot measure here", () => {
  const css = readFileSync(join(__dirname, "../src/styles.css"), "utf8");
  it.each<[string, RegExp]>([
    // The window buttons fill the title bar from the window's edge to the ribbon: a ring outside
    // them would be cut at the top and bottom.
    ["the window buttons' focus ring is drawn inside them", /^\.winbtns button:focus-visible \{ outline-offset: -\d+px; \}/m],
    // Without a compositor a popup has no shadow: a line of the theme sets it apart.
    ["an opaque popup has a 1 px border of the theme", /^:root\.opaque-window \.pv \{ border: 1px solid var\(--line\);/m],
  ])("%s", (_n, rule) => expect(css).toMatch(rule));
});

describe("the list from the keyboard", () => {
  const row = (id: string) => document.querySelector<HTMLElement>(`.row[data-id="${id}"]`)!;
  const selected = () => [...document.querySelectorAll(".row.sel")].map((r) => r.getAttribute("data-id"));
  async function three() {
    await draw();
    for (const [id, at] of [["c", 1], ["b", 2], ["a", 3]] as const) {
      const d = dl({ id, fileName: `${id}.bin`, status: "completed", createdAt: at });
      mock.rows.push(d);
      await emit("download:upsert", d);
    }
  }

  it("End after a click selects the last row, and Delete removes that one, not the row clicked", async () => {
    await three();
    fireEvent.click(row("a"));
    act(() => row("a").focus());
    fireEvent.keyDown(row("a"), { key: "End" });
    expect(selected()).toEqual(["c"]);
    fireEvent.keyDown(row("c"), { key: "ArrowUp", shiftKey: true });
    expect(selected()).toEqual(["b", "c"]);
    fireEvent.keyDown(row("b"), { key: "Home", ctrlKey: true });
    await vi.waitFor(() => expect(document.activeElement).toBe(row("a")));
    expect(selected()).toEqual(["b", "c"]);
    fireEvent.keyDown(row("a"), { key: "Delete" });
    await vi.waitFor(() => expect(calls.filter(([c]) => c === "remove").map(([, a]) => a.id).sort()).toEqual(["b", "c"]));
  });

  it("after a click and Delete, Delete goes on with the row that took the removed one's place", async () => {
    await three();
    fireEvent.click(row("a"));
    act(() => row("a").focus());
    fireEvent.keyDown(row("a"), { key: "Delete" });
    // The keyboard is on the next row, drawn with the ring, which nothing selected.
    await vi.waitFor(() => expect(document.activeElement).toBe(row("b")));
    expect(row("b").classList.contains("kfocus")).toBe(true);
    expect(selected()).toEqual([]);
    fireEvent.keyDown(row("b"), { key: "Delete" });
    await vi.waitFor(() => expect(calls.filter(([c]) => c === "remove").map(([, a]) => a.id)).toEqual(["a", "b"]));
    await vi.waitFor(() => expect(document.activeElement).toBe(row("c")));
  });

  it("a search that hides selected rows takes them out of the selection, and the count counts what is shown", async () => {
    await three();
    const count = () => document.querySelector(".toolbar .hint")?.textContent;
    fireEvent.click(row("a"));
    fireEvent.click(row("b"), { ctrlKey: true });
    fireEvent.click(row("c"), { ctrlKey: true });
    expect(count()).toBe("3 items · 3 selected");
    const search = document.querySelector<HTMLInputElement>(".search input")!;
    fireEvent.change(search, { target: { value: "b.bin" } });
    await vi.waitFor(() => expect(document.querySelector('.row[data-id="a"]')).toBeNull());
    expect(count()).toBe("1 item");
    // Shown again, the rows the search hid are no longer selected: nothing acts on them unseen.
    fireEvent.change(search, { target: { value: "" } });
    await vi.waitFor(() => expect(row("a")).not.toBeNull());
    expect(selected()).toEqual(["b"]);
    expect(count()).toBe("3 items");
  });

  it("Delete leaves alone a selected row that a search hides", async () => {
    await three();
    fireEvent.click(row("a"));
    const search = document.querySelector<HTMLInputElement>(".search input")!;
    fireEvent.change(search, { target: { value: "b.bin" } });
    search.blur();
    await vi.waitFor(() => expect(document.querySelector('.row[data-id="a"]')).toBeNull());
    fireEvent.keyDown(window, { key: "Delete" });
    // Then the row shown, selected and deleted: its removal is the only one asked for.
    fireEvent.keyDown(window, { key: "a", ctrlKey: true });
    fireEvent.keyDown(window, { key: "Delete" });
    await vi.waitFor(() => expect(calls.some(([c]) => c === "remove")).toBe(true));
    expect(calls.filter(([c]) => c === "remove").map(([, a]) => a.id)).toEqual(["b"]);
  });
});

describe("the File menu", () => {
  it("offers Resume and Stop only for a selection they act on", async () => {
    await draw();
    const cases: [Download["status"], boolean, boolean][] = [
      ["completed", false, false], ["seeding", false, false], ["paused", true, false], ["downloading", false, true], ["failed", true, false],
    ];
    for (const [status, resume, stop] of cases) {
      await emit("download:upsert", dl({ id: status, fileName: `${status}.bin`, status }));
      fireEvent.click(document.querySelector(`.row[data-id="${status}"]`)!);
      fireEvent.click(screen.getByRole("button", { name: "File" }));
      const item = (name: string) => screen.getByRole("menuitem", { name }) as HTMLButtonElement;
      expect([item("Resume").disabled, item("Stop").disabled], status).toEqual([!resume, !stop]);
      fireEvent.click(item("Resume"));
      fireEvent.keyDown(window, { key: "Escape" });
      fireEvent.mouseDown(document.body);
      await vi.waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
      fireEvent.click(document.querySelector(`.row[data-id="${status}"]`)!);
    }
    // A greyed Resume was never sent.
    expect(calls.filter(([c]) => c === "resume").map(([, a]) => a.id)).toEqual(["paused", "failed"]);
  });
});

describe("one dialog at a time", () => {
  const dialogs = () => screen.queryAllByRole("dialog").map((d) => d.getAttribute("aria-label") ?? d.querySelector("h2")?.textContent);

  it("a link arriving while another dialog is open waits until it closes; links arriving together come one after another", async () => {
    await draw();
    fireEvent.click(screen.getByRole("button", { name: "Options" }));
    await screen.findByRole("dialog", { name: "Settings" });
    await emit("external:open", { url: "https://files.test/one.iso" });
    await emit("external:open", { url: "https://files.test/two.iso" });
    await new Promise((r) => setTimeout(r, 50));
    expect(dialogs()).toEqual(["Settings"]);
    fireEvent.keyDown(window, { key: "Escape" });
    const field = await screen.findByPlaceholderText<HTMLInputElement>("Paste a link: file, video page or magnet");
    await vi.waitFor(() => expect(dialogs()).toEqual(["Add download"]));
    expect(field.value).toBe("https://files.test/one.iso");
    // The second waits for the add dialog too, instead of replacing what is in it.
    fireEvent.keyDown(window, { key: "Escape" });
    await vi.waitFor(() => expect(screen.getByPlaceholderText<HTMLInputElement>("Paste a link: file, video page or magnet").value).toBe("https://files.test/two.iso"));
    expect(dialogs()).toEqual(["Add download"]);
  });

  it("Ctrl+V while Settings is open waits like the others, also from a number field; a text field keeps its paste", async () => {
    const invoke = mock.invoke.bind(mock);
    mock.invoke = (c, a) => (c === "clipboard_read" ? (calls.push([c, a]), Promise.resolve("https://files.test/copied.zip")) : invoke(c, a));
    await draw();
    fireEvent.click(screen.getByRole("button", { name: "Options" }));
    await screen.findByRole("dialog", { name: "Settings" });
    fireEvent.click(screen.getByRole("button", { name: "Network" }));
    // Pasted into the text field it is the field's: nothing is read for the list.
    const text = await screen.findByLabelText("New server");
    text.focus();
    await act(async () => void fireEvent.keyDown(text, { key: "v", ctrlKey: true }));
    expect(calls.some(([c]) => c === "clipboard_read")).toBe(false);
    // A number field takes no link: the link waits for the add dialog.
    const number = screen.getByLabelText("New server connections");
    number.focus();
    await act(async () => void fireEvent.keyDown(number, { key: "v", ctrlKey: true }));
    await vi.waitFor(() => expect(calls.some(([c]) => c === "clipboard_read")).toBe(true));
    await new Promise((r) => setTimeout(r, 50));
    expect(dialogs()).toEqual(["Settings"]);
    fireEvent.keyDown(window, { key: "Escape" });
    await vi.waitFor(() => expect(dialogs()).toEqual(["Add download"]));
    expect(screen.getByPlaceholderText<HTMLInputElement>("Paste a link: file, video page or magnet").value).toBe("https://files.test/copied.zip");
  });

  it("the update offer waits while the add dialog is open", async () => {
    const invoke = mock.invoke.bind(mock);
    let answered = false;
    mock.invoke = (c, a) => (c === "check_update" ? Promise.resolve({ available: true, latest: "9.9.9", current: "1.0.1", notes: "" }).finally(() => { answered = true; })
      : c === "get_settings" ? new Promise((r) => setTimeout(r, 300)).then(() => invoke(c, a)) : invoke(c, a));
    await draw();
    fireEvent.keyDown(window, { key: "n", ctrlKey: true });
    await screen.findByRole("dialog", { name: "Add download" });
    // The check runs a few seconds after the settings are read (here they come late, as a rule
    // after the add dialog opened); its answer waits for the add dialog. The wait is no act()
    // scope (this one lifts act's checks for its length instead): the view has to draw the
    // settings' arrival meanwhile, or the check is never started.
    await waitFor(() => expect(answered).toBe(true), { timeout: 8000, interval: 50 });
    await act(async () => { await new Promise((r) => setTimeout(r, 100)); });
    expect(dialogs()).toEqual(["Add download"]);
    fireEvent.keyDown(window, { key: "Escape" });
    await vi.waitFor(() => expect(dialogs()).toEqual(["Update available"]), { timeout: 3000 });
  });

  it("the welcome holds a link back until it is done; then Ctrl+V anywhere reads the program's clipboard", async () => {
    await mock.invoke("set_settings", { settings: { ...(await mock.invoke("get_settings", {}) as object), onboardingDone: false } });
    const invoke = mock.invoke.bind(mock);
    mock.invoke = (c, a) => (c === "clipboard_read" ? Promise.resolve("  https://files.test/copied.zip ") : invoke(c, a));
    render(<ToastHost><MainView /></ToastHost>);
    await screen.findByRole("dialog", { name: "Welcome to Velloran" });
    await emit("external:open", { url: "https://files.test/early.iso" });
    await new Promise((r) => setTimeout(r, 50));
    expect(dialogs()).toEqual(["Welcome to Velloran"]);
    fireEvent.click(screen.getByRole("button", { name: "Get started" }));
    await act(async () => fireEvent.click(await screen.findByRole("button", { name: "Skip" })));
    const field = await screen.findByPlaceholderText<HTMLInputElement>("Paste a link: file, video page or magnet");
    // The dialog takes its seed in an effect after its first frame: on a busy machine the field
    // can be found a moment before it is filled.
    await vi.waitFor(() => expect(field.value).toBe("https://files.test/early.iso"));
    await vi.waitFor(() => expect(dialogs()).toEqual(["Add download"]));
    fireEvent.keyDown(window, { key: "Escape" });
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    (document.activeElement as HTMLElement | null)?.blur();
    await act(async () => void fireEvent.keyDown(document.body, { key: "v", ctrlKey: true }));
    await vi.waitFor(() => expect(screen.getByPlaceholderText<HTMLInputElement>("Paste a link: file, video page or magnet").value).toBe("https://files.test/copied.zip"));
  });
});

describe("settings written back", () => {
  it("the limiter pill reads the settings afresh and keeps what changed elsewhere", async () => {
    await draw();
    await screen.findByText("No limit");
    // Another window changed a value after this one read the settings.
    await mock.invoke("set_settings", { settings: { ...(await mock.invoke("get_settings", {}) as object), maxParallel: 9 } });
    fireEvent.click(screen.getByText("No limit"));
    await screen.findByText("Speed limiter on · 1024 KB/s");
    const sent = calls.filter(([c]) => c === "set_settings").at(-1)![1].settings as Record<string, unknown>;
    expect(sent).toMatchObject({ speedLimitKbps: 1024, maxParallel: 9 });
  });
});

describe("deleting files of torrents", () => {
  it("asks once, then says what happened", async () => {
    await draw();
    for (const d of [dl({ id: "t", kind: "torrent", title: "T", fileName: "T", status: "seeding" }), dl({ id: "f", fileName: "f.pdf", status: "completed" })]) {
      mock.rows.push(d);
      await emit("download:upsert", d);
    }
    fireEvent.click(document.querySelector('.row[data-id="t"]')!);
    fireEvent.click(document.querySelector('.row[data-id="f"]')!, { ctrlKey: true });
    fireEvent.contextMenu(document.querySelector('.row[data-id="f"]')!);
    fireEvent.click(await screen.findByRole("menuitem", { name: "Delete file" }));
    expect(await screen.findByRole("dialog", { name: "Delete files" })).toBeTruthy();
    expect(calls.some(([c]) => c === "remove")).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Delete files" }));
    expect(await screen.findByText("Moved 1 file(s) to the Trash · Deleted the files of 1 torrent(s)")).toBeTruthy();
    const removed = calls.filter(([c]) => c === "remove").map(([, a]) => a);
    expect(removed).toHaveLength(2);
    expect(removed).toEqual(expect.arrayContaining([{ id: "t", deleteFile: true }, { id: "f", deleteFile: true }]));
  });
});

describe("the address of a download", () => {
  // What the details pane shows as the address and what "Copy link" copies: the page, else the
  // link; a torrent opened from a .torrent file shows and copies no internal path.
  it.each<[string, Partial<Download>, string | null]>([
    ["a file link", { url: "https://files.test/a.iso" }, "https://files.test/a.iso"],
    ["a video from its page", { kind: "media", url: "https://cdn.test/v.mp4", pageUrl: "https://video.test/watch?v=1" }, "https://video.test/watch?v=1"],
    ["a torrent from a .torrent file", { kind: "torrent", url: "torrent-file:/home/u/.local/share/Velloran/torrents/0123abcd.torrent", title: "Pack" }, null],
  ])("%s", async (_n, over, shown) => {
    await draw();
    const d = dl({ id: "x", status: "completed", ...over });
    mock.rows.push(d);
    await emit("download:upsert", d);
    fireEvent.click(document.querySelector('.row[data-id="x"]')!);
    const address = await vi.waitFor(() => {
      const cell = [...document.querySelectorAll(".details .dgrid > div")].find((c) => c.querySelector(".dl")?.textContent === "Address");
      if (!cell) throw new Error("no details yet");
      return cell.querySelector(".dv")!.textContent;
    });
    expect(address).toBe(shown ?? "");
    fireEvent.contextMenu(document.querySelector('.row[data-id="x"]')!);
    await screen.findByRole("menuitem", { name: "Remove from list" });
    const copy = screen.queryByRole("menuitem", { name: "Copy link" });
    if (shown === null) expect(copy).toBeNull();
    else {
      fireEvent.click(copy!);
      await vi.waitFor(() => expect(calls.filter(([c]) => c === "clipboard_write").map(([, a]) => a.text)).toEqual([shown]));
    }
  });
});
