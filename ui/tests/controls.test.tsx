import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useState } from "react";
import { Modal, ToastHost, useToast } from "../src/components/controls";
import { context_menu_allowed, install_guards, is_reload_key } from "../src/guards";

afterEach(cleanup);

describe("Modal", () => {
  it("closes on Escape only while open, and on a press that starts on the scrim", () => {
    const onClose = vi.fn();
    const { rerender } = render(<Modal open={false} onClose={onClose} title="T" body={<input aria-label="inside" />} />);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
    rerender(<Modal open onClose={onClose} title="T" body={<input aria-label="inside" />} />);
    fireEvent.mouseDown(screen.getByLabelText("inside"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.mouseDown(document.querySelector(".scrim")!);
    expect(onClose).toHaveBeenCalledTimes(2);
    fireEvent.click(screen.getByLabelText("Close"));
    expect(onClose).toHaveBeenCalledTimes(3);
  });
});

describe("ToastHost", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function Pusher() {
    const toast = useToast();
    const [n, setN] = useState(0);
    return <button onClick={() => { setN(n + 1); toast({ title: `t${n + 1}`, ttl: n === 0 ? 8000 : undefined, action: { label: `act${n + 1}`, run: () => undefined } }); }}>push</button>;
  }
  const titles = () => [...document.querySelectorAll(".ttitle")].map((e) => e.textContent);

  it("keeps four, each leaving at its own time; an action removes its toast at once", async () => {
    render(<ToastHost><Pusher /></ToastHost>);
    for (let i = 0; i < 5; i++) fireEvent.click(screen.getByText("push"));
    await act(async () => { await vi.advanceTimersByTimeAsync(1000); });
    expect(titles()).toEqual(["t2", "t3", "t4", "t5"]);
    fireEvent.click(screen.getByText("act3"));
    await act(async () => { await vi.advanceTimersByTimeAsync(1000); });
    expect(titles()).toEqual(["t2", "t4", "t5"]);
    // t2, t4 and t5 leave 5000 ms after they came, then slide out.
    await act(async () => { await vi.advanceTimersByTimeAsync(2900); });
    expect(titles()).toEqual(["t2", "t4", "t5"]);
    // The slide out runs frame by frame, so time moves in small steps.
    for (let i = 0; i < 10; i++) await act(async () => { await vi.advanceTimersByTimeAsync(300); });
    expect(titles()).toEqual([]);
  });
});

describe("guards", () => {
  it.each<[string, boolean]>([["INPUT", true], ["TEXTAREA", true], ["SELECT", false], ["DIV", false]])("built-in menu on %s: %s", (tag, ok) =>
    expect(context_menu_allowed(document.createElement(tag))).toBe(ok));
  it.each<[string, boolean, boolean]>([["F5", false, true], ["r", true, true], ["R", true, true], ["r", false, false], ["t", true, false]])(
    "%s ctrl=%s is a reload key: %s", (key, ctrlKey, yes) => expect(is_reload_key({ key, ctrlKey })).toBe(yes));
  it("cancels the menu outside text fields and the reload keys", () => {
    install_guards(window);
    const div = document.body.appendChild(document.createElement("div"));
    const input = document.body.appendChild(document.createElement("input"));
    const menu = (el: Element) => el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
    expect(menu(div)).toBe(false);
    expect(menu(input)).toBe(true);
    expect(window.dispatchEvent(new KeyboardEvent("keydown", { key: "F5", cancelable: true }))).toBe(false);
  });
});

describe("a whole toast's text", () => {
  function Shower({ text }: { text: string }) {
    const toast = useToast();
    return <button onClick={() => toast({ title: "n", text, whole: true, ttl: 0 })}>show</button>;
  }

  it("wraps a path only after its slashes and dots, never inside a name such as a damaged copy's", () => {
    const copy = "/home/ann/.local/share/Velloran/downloads.corrupt-1798154848545";
    render(<ToastHost><Shower text={`A copy of the damaged downloads.json was kept as ${copy}.`} /></ToastHost>);
    fireEvent.click(screen.getByText("show"));
    const text = document.querySelector(".ttext")!;
    expect(text.textContent).toBe(`A copy of the damaged downloads.json was kept as ${copy}.`);
    const path = text.querySelector(".path")!;
    // Each part is kept whole; a break may come only between parts.
    expect([...path.querySelectorAll(".keep")].map((e) => e.textContent)).toEqual(
      ["/", "home/", "ann/", ".", "local/", "share/", "Velloran/", "downloads.", "corrupt-1798154848545."]);
    expect(path.querySelectorAll("wbr").length).toBe(8);
  });
});
