import { readFileSync } from "node:fs";
import { join } from "node:path";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { ToastHost } from "../src/components/controls";
import { OnboardingView, soft_disc, UpdateDialog } from "../src/components/Onboarding";
import { BatchDialog, SiteGrabberDialog, VerifyChecksumDialog } from "../src/components/ToolDialogs";
import { check_once, finish_onboarding, shows_onboarding } from "../src/logic/onboarding";
import { batch_toast, depth_label } from "../src/logic/tools";
import type { Settings } from "../src/types";

beforeAll(() => {
  globalThis.ResizeObserver ??= class { observe() {} unobserve() {} disconnect() {} } as unknown as typeof ResizeObserver;
  window.matchMedia ??= ((q: string) => ({ matches: false, media: q, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
});
afterEach(cleanup);

function tool_api() {
  return {
    expandBatch: vi.fn(async (p: string) => {
      if (!p.includes("[")) throw "No [range] in the pattern";
      return Array.from({ length: 3 }, (_, i) => `https://x.test/${i}.jpg`);
    }),
    extractLinks: vi.fn(async (t: string) => Array.from({ length: t.startsWith("many") ? 250 : 2 }, (_, i) => `https://x.test/f${i}`)),
    addMany: vi.fn(async (reqs: unknown[]) => ({ added: reqs.length, errors: [] as string[] })),
    grabSite: vi.fn(async (url: string) => {
      if (!url) throw "Enter a page address";
      return [{ url: "https://s.test/a.zip", name: "a.zip", ext: "zip", foundOn: url }, { url: "https://s.test/b.pdf", name: "b.pdf", ext: "pdf", foundOn: url }];
    }),
    verify: vi.fn(async (_id: string, _algo: string, expected?: string | null) => {
      if (expected && expected.length !== 64) throw "That hash does not look right for this algorithm";
      return { actual: "ab".repeat(32), ok: expected ? expected === "ab".repeat(32) : null };
    }),
  };
}

describe("batch dialog", () => {
  it("reads the same text again when the mode changes, and adds every link found", async () => {
    const api = tool_api();
    const closed = vi.fn();
    render(<ToastHost><BatchDialog open onClose={closed} api={api} /></ToastHost>);
    fireEvent.change(screen.getByLabelText("Links"), { target: { value: "many links" } });
    expect(await screen.findByText("250 links found")).toBeTruthy();
    expect(screen.getByText("…and 50 more")).toBeTruthy();
    expect(document.querySelectorAll(".batchlist > div").length).toBe(201);
    fireEvent.click(screen.getByRole("tab", { name: "Numbered pattern" }));
    expect(await screen.findByText("No [range] in the pattern")).toBeTruthy();
    expect(api.expandBatch).toHaveBeenCalledWith("many links");
    fireEvent.click(screen.getByRole("tab", { name: "Paste links" }));
    await screen.findByText("250 links found");
    fireEvent.click(screen.getByLabelText("Add to scheduled queue"));
    const add = screen.getByRole("button", { name: "Add 250" });
    await act(async () => {
      fireEvent.click(add);
      fireEvent.click(add);
    });
    expect(api.addMany).toHaveBeenCalledTimes(1);
    const reqs = api.addMany.mock.calls[0][0] as { url: string; queue: string | null }[];
    expect(reqs.length).toBe(250);
    expect(reqs[0]).toEqual({ url: "https://x.test/f0", queue: "scheduled" });
    expect(await screen.findByText("250 downloads added")).toBeTruthy();
    expect(closed).toHaveBeenCalled();
  });

  it("opens with the focus in its text area", async () => {
    render(<ToastHost><BatchDialog open onClose={() => undefined} api={tool_api()} /></ToastHost>);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("textbox", { name: /Links|Pattern/ })));
  });

  it("a batch where every link was refused reads red with the first reason", () => {
    expect(batch_toast({ added: 0, errors: ["Bad link", "Bad link"] })).toEqual({ title: "0 downloads added", text: "2 skipped: Bad link", bad: true });
    expect(batch_toast({ added: 3, errors: [] })).toEqual({ title: "3 downloads added", text: undefined, bad: false });
    // Links past the most one batch takes are told first, whatever else failed.
    const over = "3 more links were not added: at most 5000 are added at once";
    expect(batch_toast({ added: 5000, errors: [over] })).toEqual({ title: "5000 downloads added", text: over, bad: false });
    expect(batch_toast({ added: 4999, errors: ["x: Bad link", over] }).text).toBe(`${over}; 1 skipped: x: Bad link`);
  });
});

describe("site grabber", () => {
  it("Enter scans even an empty address and shows the command's sentence", async () => {
    const api = tool_api();
    render(<ToastHost><SiteGrabberDialog open onClose={() => undefined} api={api} /></ToastHost>);
    expect(screen.getByRole("button", { name: "Scan" })).toHaveProperty("disabled", true);
    fireEvent.keyDown(screen.getByLabelText("Page address"), { key: "Enter" });
    expect(await screen.findByText("Enter a page address")).toBeTruthy();
  });

  it("selects every result, adds the chosen ones in choice order, and keeps depth and types", async () => {
    const api = tool_api();
    const closed = vi.fn();
    const { unmount } = render(<ToastHost><SiteGrabberDialog open onClose={closed} api={api} /></ToastHost>);
    expect(depth_label(0)).toBe("This page");
    expect(depth_label(2)).toBe("2 levels");
    fireEvent.change(screen.getByLabelText("Page address"), { target: { value: " https://s.test/dl/ " } });
    fireEvent.change(screen.getByLabelText("File types"), { target: { value: "zip pdf" } });
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "1" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Scan" })));
    expect(api.grabSite).toHaveBeenCalledWith("https://s.test/dl/", 1, true, "zip pdf");
    expect(await screen.findByText("2 of 2 selected")).toBeTruthy();
    const rows = [...document.querySelectorAll<HTMLElement>(".check")];
    fireEvent.click(rows[0]);
    fireEvent.keyDown(rows[0], { key: " " });
    expect(screen.getByText("2 of 2 selected")).toBeTruthy();
    // The results are one tab stop: arrows move between them, Space ticks.
    expect(rows.map((r) => r.tabIndex)).toEqual([0, -1]);
    rows[0].focus();
    fireEvent.keyDown(rows[0], { key: "ArrowDown" });
    expect(document.activeElement).toBe(rows[1]);
    expect(rows.map((r) => r.tabIndex)).toEqual([-1, 0]);
    fireEvent.keyDown(rows[1], { key: "ArrowDown" });
    expect(document.activeElement).toBe(rows[1]);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Download selected" })));
    expect(api.addMany.mock.calls[0][0]).toEqual([
      { url: "https://s.test/b.pdf", pageUrl: "https://s.test/dl/" },
      { url: "https://s.test/a.zip", pageUrl: "https://s.test/dl/" },
    ]);
    expect(await screen.findByText("2 files added from the site")).toBeTruthy();
    unmount();
    render(<ToastHost><SiteGrabberDialog open onClose={closed} api={api} /></ToastHost>);
    expect((screen.getByLabelText("File types") as HTMLInputElement).value).toBe("zip pdf");
    expect((screen.getByRole("combobox") as HTMLSelectElement).value).toBe("1");
  });
  it("one scan at a time, and the files are added with the address that was scanned", async () => {
    const api = tool_api();
    let answer: () => void = () => undefined;
    api.grabSite.mockImplementationOnce((url: string) => new Promise((r) => {
      answer = () => r([{ url: "https://s.test/a.zip", name: "a.zip", ext: "zip", foundOn: url }]);
    }));
    render(<ToastHost><SiteGrabberDialog open onClose={() => undefined} api={api} /></ToastHost>);
    const address = screen.getByLabelText("Page address");
    fireEvent.change(address, { target: { value: " https://s.test/first/ " } });
    fireEvent.keyDown(address, { key: "Enter" });
    fireEvent.change(address, { target: { value: "https://s.test/second/" } });
    fireEvent.keyDown(address, { key: "Enter" });
    expect(api.grabSite).toHaveBeenCalledTimes(1);
    await act(async () => answer());
    expect(await screen.findByText("1 of 1 selected")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Download selected" })));
    expect(api.addMany.mock.calls[0][0]).toEqual([{ url: "https://s.test/a.zip", pageUrl: "https://s.test/first/" }]);
  });
});

describe("checksum dialog", () => {
  it("shows the digest alone without an expected value, the verdict with one, the sentence for a wrong length", async () => {
    const api = tool_api();
    render(<VerifyChecksumDialog id="d1" onClose={() => undefined} api={api} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Calculate" })));
    expect(api.verify).toHaveBeenLastCalledWith("d1", "sha256", null);
    expect(await screen.findByText("ab".repeat(32))).toBeTruthy();
    expect(screen.queryByText(/Match/)).toBeNull();
    const field = screen.getByLabelText("Expected value (optional, from the website)");
    fireEvent.change(field, { target: { value: "ab".repeat(32) } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Calculate" })));
    expect(await screen.findByText("Match: the file is intact.")).toBeTruthy();
    fireEvent.change(field, { target: { value: "cd".repeat(32) } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Calculate" })));
    expect(await screen.findByText("Does NOT match: the file may be corrupt or tampered with.")).toBeTruthy();
    fireEvent.change(field, { target: { value: "abc" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Calculate" })));
    expect(await screen.findByText("That hash does not look right for this algorithm")).toBeTruthy();
  });

  it("drops the answer of a calculation started for a file the dialog no longer shows", async () => {
    const api = tool_api();
    let answer: (r: { actual: string; ok: boolean | null }) => void = () => undefined;
    api.verify.mockImplementationOnce(() => new Promise((r) => { answer = r; }));
    const { rerender } = render(<VerifyChecksumDialog id="d1" onClose={() => undefined} api={api} />);
    fireEvent.change(screen.getByLabelText("Expected value (optional, from the website)"), { target: { value: "ab".repeat(32) } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Calculate" })));
    rerender(<VerifyChecksumDialog id={null} onClose={() => undefined} api={api} />);
    rerender(<VerifyChecksumDialog id="d2" onClose={() => undefined} api={api} />);
    // The second file's dialog is not held up by the first file's calculation.
    expect(screen.getByRole("button", { name: "Calculate" })).toHaveProperty("disabled", false);
    await act(async () => answer({ actual: "ab".repeat(32), ok: true }));
    expect(screen.queryByText("ab".repeat(32))).toBeNull();
    expect(screen.queryByText("Match: the file is intact.")).toBeNull();
    // Its own calculation still shows.
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Calculate" })));
    expect(api.verify).toHaveBeenLastCalledWith("d2", "sha256", null);
    expect(await screen.findByText("ab".repeat(32))).toBeTruthy();
  });
});

const fresh = (): Settings => ({
  downloadDir: "/home/u/Downloads", speedLimitKbps: 0, theme: "light", onboardingDone: false,
  schedule: { enabled: false, startMinute: 0, stopMinute: 0, days: [], whenDone: "none" },
});

describe("onboarding", () => {
  it("draws its discs soft at the edge without a blur filter, which software drawing leaves square", () => {
    expect(soft_disc("1, 2, 3", 0.4)).toBe("radial-gradient(circle closest-side, rgba(1, 2, 3, 1) 40%, rgba(1, 2, 3, 0.45) 70%, rgba(1, 2, 3, 0) 100%)");
    const api = { setSettings: vi.fn(async (s: Settings) => s), revealExtensionFolder: vi.fn(async () => undefined),
      extensionFolder: vi.fn(async () => "/ext"), clipboardWrite: vi.fn(async () => undefined) };
    render(<OnboardingView settings={fresh()} onDone={vi.fn()} api={api} />);
    const orbs = [...document.querySelectorAll<HTMLElement>(".orb")];
    expect(orbs.length).toBe(2);
    for (const orb of orbs) {
      expect(orb.style.backgroundImage).toMatch(/^radial-gradient\(.*, rgba\([\d, ]+, 0\) 100%\)$/);
      expect(orb.style.filter).toBe("");
    }
    const css = readFileSync(join(__dirname, "../src/styles.css"), "utf8");
    expect(css.match(/^\.orb \{([^}]*)\}/m)?.[1]).not.toMatch(/filter/);
  });

  it("shows only until the settings say it is done", () => {
    expect(shows_onboarding(null)).toBe(false);
    expect(shows_onboarding(fresh())).toBe(true);
    expect(shows_onboarding({ ...fresh(), onboardingDone: true })).toBe(false);
  });

  it("Skip on step 1 saves as done with folder and theme unchanged; steps 0 and 4 offer neither Back nor Skip", async () => {
    const api = { setSettings: vi.fn(async (s: Settings) => s), revealExtensionFolder: vi.fn(async () => undefined),
      extensionFolder: vi.fn(async () => "/ext"), clipboardWrite: vi.fn(async () => undefined) };
    const done = vi.fn();
    render(<OnboardingView settings={fresh()} onDone={done} api={api} />);
    expect(screen.queryByRole("button", { name: "Skip" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Get started" }));
    await act(async () => fireEvent.click(await screen.findByRole("button", { name: "Skip" })));
    expect(api.setSettings).toHaveBeenCalledWith({ ...fresh(), onboardingDone: true });
    expect(done).toHaveBeenCalledWith({ ...fresh(), onboardingDone: true });
  });

  it("a theme chosen on step 2 applies at once and survives Back; a failed save still ends with the choices", async () => {
    const api = { setSettings: vi.fn(async () => { throw "disk full"; }), revealExtensionFolder: vi.fn(async () => undefined),
      extensionFolder: vi.fn(async () => "/ext"), clipboardWrite: vi.fn(async () => undefined) };
    const done = vi.fn();
    render(<OnboardingView settings={fresh()} onDone={done} api={api} />);
    fireEvent.click(screen.getByRole("button", { name: "Get started" }));
    fireEvent.click(await screen.findByRole("button", { name: "Continue" }));
    fireEvent.click(await screen.findByRole("radio", { name: "Dark" }));
    expect(document.documentElement.dataset.theme).toBe("dark");
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    fireEvent.click(await screen.findByRole("button", { name: "Continue" }));
    expect((await screen.findByRole("radio", { name: "Dark" })).getAttribute("aria-checked")).toBe("true");
    for (let i = 0; i < 2; i++) fireEvent.click(await screen.findByRole("button", { name: "Continue" }));
    expect(screen.queryByRole("button", { name: "Back" })).toBeNull();
    await act(async () => fireEvent.click(await screen.findByRole("button", { name: "Start downloading" })));
    expect(done).toHaveBeenCalledWith({ ...fresh(), theme: "dark", onboardingDone: true });
  });
});

describe("onboarding: the extension folder", () => {
  const failed = "Could not open /usr/share/velloran/extension: No application is registered as handling this file";
  const cases = [
    { name: "opened: nothing more to say", reveal: null, folder: "/usr/share/velloran/extension", copy: null, alert: null, path: null },
    { name: "no file manager: the reason, and the path to copy", reveal: failed, folder: "/usr/share/velloran/extension", copy: null,
      alert: failed, path: "/usr/share/velloran/extension" },
    { name: "copying fails: says why", reveal: failed, folder: "/usr/share/velloran/extension", copy: "The clipboard is not available",
      alert: failed, path: "/usr/share/velloran/extension" },
    { name: "no extension files: the reason alone", reveal: "Extension files not found", folder: null, copy: null,
      alert: "Extension files not found", path: null },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const api = {
        setSettings: vi.fn(async (s: Settings) => s),
        revealExtensionFolder: vi.fn(async () => { if (c.reveal) throw c.reveal; }),
        extensionFolder: vi.fn(async () => { if (!c.folder) throw "Extension files not found"; return c.folder; }),
        clipboardWrite: vi.fn(async () => { if (c.copy) throw c.copy; }),
      };
      render(<OnboardingView settings={fresh()} onDone={vi.fn()} api={api} />);
      fireEvent.click(screen.getByRole("button", { name: "Get started" }));
      fireEvent.click(await screen.findByRole("button", { name: "Continue" }));
      await screen.findByRole("radio", { name: "Dark" });
      fireEvent.click(screen.getByRole("button", { name: "Continue" }));
      const open = await screen.findByRole("button", { name: "Open extension folder" });
      await act(async () => fireEvent.click(open));
      expect(api.revealExtensionFolder).toHaveBeenCalledTimes(1);
      if (!c.alert) {
        expect(screen.queryByRole("alert")).toBeNull();
        return;
      }
      expect(screen.getByRole("alert").textContent).toContain(c.alert);
      const copy = screen.queryByRole("button", { name: "Copy path" });
      if (!c.path) {
        expect(copy).toBeNull();
        return;
      }
      expect(screen.getByText(c.path)).toBeTruthy();
      await act(async () => fireEvent.click(copy!));
      expect(api.clipboardWrite).toHaveBeenCalledWith(c.path);
      expect(screen.getByRole("status").textContent).toBe(c.copy ?? "Copied");
    });
  }
});

describe("update dialog", () => {
  it("checks once per page; only an available update opens it", async () => {
    const state = { done: false };
    const api = { checkUpdate: vi.fn(async () => ({ available: false, latest: "1.0.1", current: "1.0.1", notes: "" })) };
    expect(await check_once(api, state)).toBeNull();
    expect(await check_once(api, state)).toBeNull();
    expect(api.checkUpdate).toHaveBeenCalledTimes(1);
    expect(await check_once({ checkUpdate: async () => { throw "offline"; } }, { done: false })).toBeNull();
  });

  it("while installing, Escape and Later do nothing; a failure says so and ends busy", async () => {
    let fail: (e: unknown) => void = () => undefined;
    const api = { installUpdate: vi.fn(() => new Promise<void>((_, r) => { fail = r; })) };
    const closed = vi.fn();
    render(<UpdateDialog info={{ available: true, latest: "1.2.0", current: "1.0.1", notes: "Fixes\nMore" }} onClose={closed} api={api} />);
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    expect(await screen.findByText("Downloading…")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(closed).not.toHaveBeenCalled();
    await act(async () => fail("timed out"));
    expect(await screen.findByText("Could not download the update — check your connection and try again. (timed out)")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(closed).toHaveBeenCalled();
  });

  it("finish_onboarding hands back the record sent when saving fails", async () => {
    const r = await finish_onboarding({ setSettings: async () => { throw "x"; } }, fresh());
    expect(r.onboardingDone).toBe(true);
  });
});
