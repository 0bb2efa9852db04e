import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { DownloadList, type RowHandlers } from "../src/components/DownloadList";
import { dl } from "./fixtures";

beforeAll(() => {
  globalThis.ResizeObserver ??= class { observe() {} unobserve() {} disconnect() {} } as unknown as typeof ResizeObserver;
});
afterEach(cleanup);

const handlers = (): RowHandlers => ({ click: vi.fn(), double: vi.fn(), menu: vi.fn(), button: vi.fn(), key: vi.fn() });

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
    fireEvent.keyDown(row("c"), { key: "Home" });
    expect(document.activeElement).toBe(row("a"));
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
