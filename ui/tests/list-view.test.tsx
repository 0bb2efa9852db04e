import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { DownloadList, type RowHandlers } from "../src/components/DownloadList";
import { dl } from "./fixtures";

beforeAll(() => {
  globalThis.ResizeObserver ??= class { observe() {} unobserve() {} disconnect() {} } as unknown as typeof ResizeObserver;
});
afterEach(cleanup);

const handlers = (): RowHandlers => ({ click: vi.fn(), double: vi.fn(), menu: vi.fn(), button: vi.fn(), key: vi.fn(), move: vi.fn() });

describe("download rows", () => {
  it("a thumbnail that fails to load falls back to the category's icon", () => {
    const d = dl({ kind: "media", category: "Video", thumbnail: "https://stale.test/t.jpg" });
    render(<DownloadList visible={[d]} total={1} selected={new Set()} handlers={handlers()} onEmptyClick={() => undefined} layoutKey={1} />);
    const img = document.querySelector(".ficon img")!;
    expect(document.querySelector(".ficon svg")).toBeNull();
    fireEvent.error(img);
    expect(document.querySelector(".ficon img")).toBeNull();
    expect(document.querySelector(".ficon svg")).not.toBeNull();
  });

  it("the focused row is the list's one tab stop; keys move, select and open", () => {
    const rows = [dl({ id: "a" }), dl({ id: "b" }), dl({ id: "c" })];
    const h = handlers();
    render(<DownloadList visible={rows} total={3} selected={new Set(["b"])} handlers={h} onEmptyClick={() => undefined} layoutKey={1} />);
    const row = (id: string) => document.querySelector<HTMLElement>(`.row[data-id="${id}"]`)!;
    expect([...document.querySelectorAll(".row")].map((r) => r.getAttribute("tabindex"))).toEqual(["-1", "0", "-1"]);
    // Only the tab stop's buttons can be reached with Tab.
    expect([...row("a").querySelectorAll("button")].every((b) => b.tabIndex === -1)).toBe(true);
    expect([...row("b").querySelectorAll("button")].every((b) => b.tabIndex === 0)).toBe(true);
    row("b").focus();
    fireEvent.keyDown(row("b"), { key: "ArrowDown" });
    expect(document.activeElement).toBe(row("c"));
    fireEvent.keyDown(row("c"), { key: "Home", shiftKey: true });
    expect(document.activeElement).toBe(row("a"));
    fireEvent.keyDown(row("a"), { key: "ArrowDown", ctrlKey: true });
    fireEvent.keyDown(row("b"), { key: "ArrowUp" });
    // The owner hears of every move of the focus, with the keys held, to move the selection.
    expect(vi.mocked(h.move).mock.calls).toEqual([
      ["b", "c", { shift: false, ctrl: false }], ["c", "a", { shift: true, ctrl: false }],
      ["a", "b", { shift: false, ctrl: true }], ["b", "a", { shift: false, ctrl: false }],
    ]);
    // Nothing above the first row: the focus stays, nothing moves.
    fireEvent.keyDown(row("a"), { key: "ArrowUp" });
    expect(h.move).toHaveBeenCalledTimes(4);
    fireEvent.keyDown(row("a"), { key: " " });
    fireEvent.keyDown(row("a"), { key: "Enter" });
    expect(h.key).toHaveBeenNthCalledWith(1, rows[0], "space");
    expect(h.key).toHaveBeenNthCalledWith(2, rows[0], "enter");
    // Keys on a row's own buttons are theirs.
    fireEvent.keyDown(row("a").querySelector("button")!, { key: "Enter" });
    expect(h.key).toHaveBeenCalledTimes(2);
  });
  it("the row the keys moved to is marked, also after a click put the focus in the list; a click's focus is not", () => {
    const rows = [dl({ id: "a" }), dl({ id: "b" }), dl({ id: "c" })];
    render(<DownloadList visible={rows} total={3} selected={new Set()} handlers={handlers()} onEmptyClick={() => undefined} layoutKey={1} />);
    const row = (id: string) => document.querySelector<HTMLElement>(`.row[data-id="${id}"]`)!;
    const marked = () => [...document.querySelectorAll(".row.kfocus")].map((r) => r.getAttribute("data-id"));
    // A click focuses the row: no ring.
    fireEvent.mouseDown(row("a"));
    act(() => row("a").focus());
    expect(marked()).toEqual([]);
    for (const [key, to] of [["ArrowDown", "b"], ["End", "c"], ["ArrowUp", "b"], ["Home", "a"]]) {
      act(() => void fireEvent.keyDown(document.activeElement!, { key }));
      expect(document.activeElement).toBe(row(to));
      expect(marked(), key).toEqual([to]);
    }
    // The focus leaves the list: nothing is marked.
    act(() => (document.activeElement as HTMLElement).blur());
    expect(marked()).toEqual([]);
  });

  // After a removal the keyboard stays in the list: on the row that took the removed one's place,
  // the one before at the end, the list itself when none is left.
  it.each<[string, string[], string, string[], string | null]>([
    ["the next row takes its place", ["a", "b", "c"], "b", ["a", "c"], "c"],
    ["at the end, the one before", ["a", "b", "c"], "c", ["a", "b"], "b"],
    ["several removed: the next one left", ["a", "b", "c", "d"], "b", ["a", "d"], "d"],
    ["several removed up to the end: the nearest before", ["a", "b", "c", "d"], "c", ["a"], "a"],
    ["nothing left: the list", ["a"], "a", [], "list"],
  ])("%s", (_n, before, focus, after, expected) => {
    const draw = (ids: string[]) => (
      <DownloadList visible={ids.map((id) => dl({ id }))} total={ids.length} selected={new Set()} handlers={handlers()} onEmptyClick={() => undefined} layoutKey={ids.join()} />
    );
    const { rerender } = render(draw(before));
    act(() => document.querySelector<HTMLElement>(`.row[data-id="${focus}"]`)!.focus());
    rerender(draw(after));
    const active = document.activeElement as HTMLElement;
    expect(expected === "list" ? active.classList.contains("list") : active.dataset.id).toBe(expected === "list" ? true : expected);
  });

  it("the keys go on from the row that took the removed one's place, over the row sliding away", () => {
    const h = handlers();
    const draw = (ids: string[]) => (
      <DownloadList visible={ids.map((id) => dl({ id }))} total={ids.length} selected={new Set()} handlers={h} onEmptyClick={() => undefined} layoutKey={ids.join()} />
    );
    const { rerender } = render(draw(["a", "b", "c"]));
    act(() => document.querySelector<HTMLElement>('.row[data-id="b"]')!.focus());
    rerender(draw(["a", "c"]));
    act(() => void fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" }));
    expect((document.activeElement as HTMLElement).dataset.id).toBe("a");
    expect(h.move).toHaveBeenLastCalledWith("c", "a", { shift: false, ctrl: false });
  });

  it("a removal while the keyboard is elsewhere leaves it there", () => {
    const draw = (ids: string[]) => (
      <>
        <input aria-label="Search" />
        <DownloadList visible={ids.map((id) => dl({ id }))} total={ids.length} selected={new Set()} handlers={handlers()} onEmptyClick={() => undefined} layoutKey={ids.join()} />
      </>
    );
    const { rerender, getByLabelText } = render(draw(["a", "b"]));
    act(() => document.querySelector<HTMLElement>('.row[data-id="a"]')!.focus());
    act(() => (getByLabelText("Search") as HTMLInputElement).focus());
    rerender(draw(["b"]));
    expect(document.activeElement).toBe(getByLabelText("Search"));
  });

  it("a finished row's relative time moves on without the row being redrawn for other reasons", () => {
    vi.useFakeTimers();
    try {
      const rows = [dl({ id: "f", status: "completed", total: 10, done: 10, finishedAt: Date.now() - 5000 })];
      render(<DownloadList visible={rows} total={1} selected={new Set()} handlers={handlers()} onEmptyClick={() => undefined} layoutKey={1} />);
      const meta = () => document.querySelector('.row[data-id="f"] .meta')!.textContent;
      expect(meta()).toContain("just now");
      act(() => { vi.advanceTimersByTime(2 * 60_000); });
      expect(meta()).toContain("2 min ago");
    } finally {
      vi.useRealTimers();
    }
  });

  it("the minute clock runs only while a shown row says how long ago it finished", () => {
    vi.useFakeTimers();
    try {
      const day = 86_400_000;
      // Rows older than a day show their date: nothing on screen follows the clock, so a long
      // list left open is never drawn again for it.
      const old = Array.from({ length: 400 }, (_, i) => dl({ id: `o${i}`, status: "completed", total: 1, done: 1, finishedAt: Date.now() - 3 * day - i }));
      const { unmount } = render(<DownloadList visible={old} total={old.length} selected={new Set()} handlers={handlers()} onEmptyClick={() => undefined} layoutKey={1} />);
      expect(vi.getTimerCount()).toBe(0);
      unmount();
      // A row that finished 23 h 59 min ago ticks once more, into its date, and then the clock stops.
      const recent = [dl({ id: "r", status: "completed", total: 1, done: 1, finishedAt: Date.now() - day + 60_000 }), ...old.slice(0, 3)];
      render(<DownloadList visible={recent} total={recent.length} selected={new Set()} handlers={handlers()} onEmptyClick={() => undefined} layoutKey={1} />);
      const meta = () => document.querySelector('.row[data-id="r"] .meta')!.textContent;
      expect(meta()).toContain("23 h ago");
      expect(vi.getTimerCount()).toBe(1);
      act(() => { vi.advanceTimersByTime(2 * 60_000); });
      expect(meta()).not.toContain("h ago");
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a row of the scheduled queue says when the scheduler starts it", () => {
    const rows = [dl({ id: "s", queue: "scheduled" }), dl({ id: "m" })];
    const schedule = { enabled: false, startMinute: 60, stopMinute: 120, days: [], whenDone: "none" };
    render(<DownloadList visible={rows} total={2} selected={new Set()} handlers={handlers()} onEmptyClick={() => undefined} layoutKey={1} schedule={schedule} />);
    const meta = (id: string) => document.querySelector(`.row[data-id="${id}"] .meta`)!.textContent;
    expect(meta("s")).toBe("QueuedScheduled · scheduler off");
    expect(meta("m")).toBe("Queued");
  });

  it("the row shown in the details is kept in view while the opening pane takes the list's height", () => {
    // Rows 60 px high in a list that is 300 px high until the pane below it grows.
    const observers: (() => void)[] = [];
    const saved = globalThis.ResizeObserver;
    globalThis.ResizeObserver = class { constructor(cb: () => void) { observers.push(cb); } observe() {} unobserve() {} disconnect() {} } as unknown as typeof ResizeObserver;
    try {
      const rows = Array.from({ length: 10 }, (_, i) => dl({ id: `r${i}` }));
      const draw = (revealed: string | null) => (
        <DownloadList visible={rows} total={10} selected={new Set(revealed ? [revealed] : [])} handlers={handlers()} onEmptyClick={() => undefined}
          layoutKey={1} revealed={revealed} />
      );
      const { rerender } = render(draw(null));
      const list = document.querySelector<HTMLElement>(".list")!;
      let height = 300;
      Object.defineProperty(list, "clientHeight", { get: () => height });
      list.getBoundingClientRect = () => ({ top: 0, height } as DOMRect);
      for (const row of document.querySelectorAll<HTMLElement>(".row")) {
        const i = Number(row.dataset.id!.slice(1));
        row.getBoundingClientRect = () => ({ top: i * 60 - list.scrollTop, height: 60 } as DOMRect);
      }
      const resize = (h: number) => act(() => { height = h; observers.forEach((cb) => cb()); });
      resize(300);
      // r3 (180 to 240) is clicked; the pane opens in steps: the row stays wholly in view.
      rerender(draw("r3"));
      expect(list.scrollTop).toBe(0);
      resize(220);
      expect(list.scrollTop).toBe(20);
      resize(150);
      expect(list.scrollTop).toBe(90);
      // A row the user scrolled away from is not brought back by a later resize.
      act(() => { list.scrollTop = 300; });
      resize(120);
      expect(list.scrollTop).toBe(300);
      // A row picked out of view (by the keys) is scrolled to.
      rerender(draw("r9"));
      expect(list.scrollTop).toBe(540 + 60 - 120);
    } finally {
      globalThis.ResizeObserver = saved;
    }
  });

  it("a new search or filter starts at the list's top; a download added while it is scrolled is brought into view", () => {
    // Rows 60 px high, each where its place among the rows puts it, in a list 300 px high.
    const saved = HTMLElement.prototype.getBoundingClientRect;
    HTMLElement.prototype.getBoundingClientRect = function (this: HTMLElement) {
      const list = this.closest<HTMLElement>(".list");
      if (this.classList.contains("list")) return { top: 0, height: 300 } as DOMRect;
      const i = [...(list?.querySelectorAll(":scope > .row") ?? [])].indexOf(this);
      return { top: i * 60 - (list?.scrollTop ?? 0), height: 60 } as DOMRect;
    };
    try {
      const ids = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `r${i + from}`);
      const draw = (shown: string[], topKey: string, added: { id: string } | null = null) => (
        <DownloadList visible={shown.map((id) => dl({ id }))} total={20} selected={new Set()} handlers={handlers()} onEmptyClick={() => undefined}
          layoutKey={shown.join()} topKey={topKey} added={added} />
      );
      const { rerender } = render(draw(ids(20), ""));
      const list = document.querySelector<HTMLElement>(".list")!;
      Object.defineProperty(list, "clientHeight", { get: () => 300 });
      const scrolled = (top: number) => act(() => { list.scrollTop = top; });
      // A search that leaves 9 rows shows them from the first, not from where the list stood.
      scrolled(600);
      rerender(draw(ids(9, 5), "pdf"));
      expect(list.scrollTop).toBe(0);
      // The same search drawn again (a tick, a change of a row) leaves the scroll alone.
      scrolled(200);
      rerender(draw(ids(9, 5), "pdf"));
      expect(list.scrollTop).toBe(200);
      // A download added at the top while the list is scrolled is brought into view; one the
      // list does not show (the search hides it) moves nothing.
      rerender(draw(ids(9, 5), "pdf", { id: "hidden" }));
      expect(list.scrollTop).toBe(200);
      cleanup();
      const again = render(draw(ids(20), ""));
      const fresh = document.querySelector<HTMLElement>(".list")!;
      Object.defineProperty(fresh, "clientHeight", { get: () => 300 });
      act(() => { fresh.scrollTop = 600; });
      again.rerender(draw(["new", ...ids(20)], "", { id: "new" }));
      expect(fresh.scrollTop).toBe(0);
    } finally {
      HTMLElement.prototype.getBoundingClientRect = saved;
    }
  });

  it("Home and End reach the ends of a long list, not the ends of the rows drawn", () => {
    const rows = Array.from({ length: 1000 }, (_, i) => dl({ id: `r${i}` }));
    render(<DownloadList visible={rows} total={1000} selected={new Set()} handlers={handlers()} onEmptyClick={() => undefined} layoutKey={1} />);
    const first = document.querySelector<HTMLElement>('.row[data-id="r0"]')!;
    first.focus();
    fireEvent.keyDown(first, { key: "End" });
    expect(document.activeElement?.getAttribute("data-id")).toBe("r999");
    fireEvent.keyDown(document.activeElement!, { key: "Home" });
    expect(document.activeElement?.getAttribute("data-id")).toBe("r0");
  });
});
