import { afterEach, describe, expect, it, vi } from "vitest";
import { install_stillness } from "../src/stillness";

describe("stillness of endless animations", () => {
  let remove: (() => void) | undefined;
  afterEach(() => {
    remove?.();
    vi.restoreAllMocks();
    document.documentElement.className = "";
  });

  const classes = () => ({
    hidden: document.documentElement.classList.contains("vl-hidden"),
    unfocused: document.documentElement.classList.contains("vl-unfocused"),
  });

  it.each([
    { visibility: "visible", focus: true, hidden: false, unfocused: false },
    { visibility: "visible", focus: false, hidden: false, unfocused: true },
    { visibility: "hidden", focus: false, hidden: true, unfocused: true },
    { visibility: "hidden", focus: true, hidden: true, unfocused: true },
  ] as const)("$visibility window with focus $focus", ({ visibility, focus, hidden, unfocused }) => {
    vi.spyOn(document, "visibilityState", "get").mockReturnValue(visibility);
    vi.spyOn(document, "hasFocus").mockReturnValue(focus);
    remove = install_stillness();
    expect(classes()).toEqual({ hidden, unfocused });
  });

  it("follows focus and visibility changes, and stops listening when removed", () => {
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("visible");
    const focus = vi.spyOn(document, "hasFocus").mockReturnValue(true);
    remove = install_stillness();
    focus.mockReturnValue(false);
    window.dispatchEvent(new Event("blur"));
    expect(classes()).toEqual({ hidden: false, unfocused: true });
    visibility.mockReturnValue("hidden");
    document.dispatchEvent(new Event("visibilitychange"));
    expect(classes()).toEqual({ hidden: true, unfocused: true });
    visibility.mockReturnValue("visible");
    focus.mockReturnValue(true);
    window.dispatchEvent(new Event("focus"));
    expect(classes()).toEqual({ hidden: false, unfocused: false });
    remove();
    remove = undefined;
    focus.mockReturnValue(false);
    window.dispatchEvent(new Event("blur"));
    expect(classes()).toEqual({ hidden: false, unfocused: false });
  });
});
