import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { useState } from "react";
import { ToastHost } from "../src/components/controls";
import { SettingsDialog, type SettingsPage } from "../src/components/SettingsDialog";
import type { Settings } from "../src/types";

beforeAll(() => {
  globalThis.ResizeObserver ??= class { observe() {} unobserve() {} disconnect() {} } as unknown as typeof ResizeObserver;
});
afterEach(cleanup);

const stored = (): Settings => ({
  downloadDir: "/home/u/Downloads", speedLimitKbps: 0, theme: "light", onboardingDone: true,
  schedule: { enabled: true, startMinute: 60, stopMinute: 120, days: [], whenDone: "none" },
  autoRetry: 3, maxParallel: 3, torrentSeedRatio: 1, seedAfterDownload: true, clipboardWatch: true,
  proxyMode: "", proxy: "http://127.0.0.1:3128", serverLimits: {}, siteLogins: [], quotaEnabled: true, quotaMb: 500, quotaHours: 24,
  categoryDirs: {}, sortIntoCategories: false, showCompletePopup: true,
});

// set_settings as the program does it, for the keys these tests touch.
function normalise(s: Settings): Settings {
  const out = { ...s };
  if ((out.autoRetry as number) > 20) out.autoRetry = 20;
  if (!["off", "system", "manual"].includes(out.proxyMode as string)) out.proxyMode = (out.proxy as string).trim() ? "manual" : "off";
  return out;
}

function setup(page: SettingsPage, over: Partial<ReturnType<typeof fake_api>> = {}) {
  const api = Object.assign(fake_api(), over);
  const saved = vi.fn();
  const closed = vi.fn();
  function Host() {
    const [p, setP] = useState<SettingsPage>(page);
    return <ToastHost><SettingsDialog open settings={api.held} page={p} setPage={setP} onClose={closed} onSaved={saved} api={api} /></ToastHost>;
  }
  render(<Host />);
  return { api, saved, closed };
}

function fake_api() {
  const api = {
    held: stored(),
    getSettings: vi.fn(async () => ({ ...api.held })),
    setSettings: vi.fn(async (s: Settings) => (api.held = normalise(s))),
    appInfo: vi.fn(async () => ({ version: "1.0.1", ytdlp: "2026.01.01", browsers: ["chromium"], dataDir: "/d" })),
    checkUpdate: vi.fn(async () => ({ available: false, latest: "1.0.1", current: "1.0.1", notes: "" })),
    installUpdate: vi.fn(async () => undefined),
    updateVideoEngine: vi.fn(async () => "Updated"),
    revealExtensionFolder: vi.fn(async () => undefined),
    extensionFolder: vi.fn(async () => "/usr/share/velloran/extension"),
    clipboardWrite: vi.fn(async () => undefined),
    openWebsite: vi.fn(async () => undefined),
  };
  return api;
}

const save = () => screen.getByRole("button", { name: "Save" });

describe("settings dialog", () => {
  it.each<[string[], string]>([
    [["/h/.config/chromium/NativeMessagingHosts", "/h/.config/google-chrome/NativeMessagingHosts", "/h/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
      "/h/.config/microsoft-edge/NativeMessagingHosts", "/h/.mozilla/native-messaging-hosts"], "Registered with 5 browsers"],
    [[], "Not registered with any browser"],
  ])("the Browser page says where the host is registered, not that browsers are connected (%j)", async (browsers, text) => {
    setup("browser", { appInfo: vi.fn(async () => ({ version: "1.0.1", ytdlp: "2026.01.01", browsers, dataDir: "/d" })) });
    expect(await screen.findByText(text)).toBeTruthy();
    expect(screen.queryByText(/connected/)).toBeNull();
  });

  it("shows unsaved changes while a switch differs and clears them when it is switched back", async () => {
    setup("downloads");
    const sw = await screen.findByRole("switch", { name: "Catch copied links" });
    expect(save()).toHaveProperty("disabled", true);
    fireEvent.click(sw);
    expect(screen.getByText("Unsaved changes")).toBeTruthy();
    expect(save()).toHaveProperty("disabled", false);
    fireEvent.click(sw);
    expect(screen.queryByText("Unsaved changes")).toBeNull();
    expect(save()).toHaveProperty("disabled", true);
  });

  it("clamps typed numbers and falls back to the lower limit when a field is left blank", async () => {
    setup("downloads");
    const retries = await screen.findByLabelText("Retries");
    fireEvent.change(retries, { target: { value: "40" } });
    expect((retries as HTMLInputElement).value).toBe("40");
    fireEvent.blur(retries);
    expect((retries as HTMLInputElement).value).toBe("20");
    fireEvent.change(retries, { target: { value: "" } });
    fireEvent.blur(retries);
    expect((retries as HTMLInputElement).value).toBe("0");
    fireEvent.click(screen.getByRole("button", { name: "Speed" }));
    const parallel = await screen.findByLabelText("Downloads at the same time");
    fireEvent.change(parallel, { target: { value: "" } });
    fireEvent.blur(parallel);
    expect((parallel as HTMLInputElement).value).toBe("1");
  });

  it("a whole-number field keeps a typed fraction, says so, and the dialog does not save it", async () => {
    const { api } = setup("downloads");
    const retries = await screen.findByLabelText("Retries") as HTMLInputElement;
    fireEvent.change(retries, { target: { value: "2.5" } });
    fireEvent.blur(retries);
    expect(retries.value).toBe("2.5");
    expect(retries.getAttribute("aria-invalid")).toBe("true");
    expect(screen.getByText("Whole numbers only")).toBeTruthy();
    fireEvent.click(screen.getByRole("switch", { name: "Catch copied links" }));
    await act(async () => fireEvent.click(save()));
    expect(api.setSettings).not.toHaveBeenCalled();
    expect(await screen.findByText("Type a whole number for Retries.")).toBeTruthy();
    fireEvent.change(retries, { target: { value: "4" } });
    fireEvent.blur(retries);
    expect(screen.queryByText("Whole numbers only")).toBeNull();
    await act(async () => fireEvent.click(save()));
    expect(api.setSettings.mock.calls[0][0]).toMatchObject({ autoRetry: 4, clipboardWatch: false });
  });

  it("saves the change over the stored settings and hands back what the program stored", async () => {
    const { api, saved, closed } = setup("torrent");
    const ratio = await screen.findByLabelText("Seed ratio");
    fireEvent.change(ratio, { target: { value: "1.26" } });
    fireEvent.blur(ratio);
    // Another window changed a setting while the dialog was open.
    api.held = { ...api.held, showCompletePopup: false };
    await act(async () => fireEvent.click(save()));
    expect(api.setSettings).toHaveBeenCalledTimes(1);
    const sent = api.setSettings.mock.calls[0][0];
    expect(sent.torrentSeedRatio).toBe(1.3);
    expect(sent.showCompletePopup).toBe(false);
    // The program repaired the empty proxy mode; the main view gets its record.
    expect(saved.mock.calls[0][0].proxyMode).toBe("manual");
    expect(closed).toHaveBeenCalled();
    expect(await screen.findByText("Settings saved")).toBeTruthy();
  });

  it("reads the settings when it opens and compares against them, not against the record the main view holds", async () => {
    const api = fake_api();
    // The done popup's "Don't show again" turned the popup off after the main view read the settings.
    const held = { ...api.held };
    api.held = { ...api.held, showCompletePopup: false };
    function Host() {
      const [open, setOpen] = useState(false);
      return (
        <ToastHost>
          <button onClick={() => setOpen(true)}>open</button>
          <SettingsDialog open={open} settings={held} page="downloads" setPage={() => undefined} onClose={() => setOpen(false)} onSaved={() => undefined} api={api} />
        </ToastHost>
      );
    }
    render(<Host />);
    await act(async () => fireEvent.click(screen.getByText("open")));
    const sw = await screen.findByRole("switch", { name: 'Show "Download complete" popup' });
    expect(sw.getAttribute("aria-checked")).toBe("false");
    expect(save()).toHaveProperty("disabled", true);
    fireEvent.click(sw);
    expect(save()).toHaveProperty("disabled", false);
    await act(async () => fireEvent.click(save()));
    expect(api.setSettings.mock.calls[0][0].showCompletePopup).toBe(true);
  });

  it("an edit made before the fresh settings arrive is kept over them", async () => {
    const api = fake_api();
    const held = { ...api.held };
    api.held = { ...api.held, showCompletePopup: false };
    let answer: () => void = () => undefined;
    api.getSettings.mockImplementationOnce(() => new Promise((r) => { answer = () => r({ ...api.held }); }));
    render(<ToastHost><SettingsDialog open settings={held} page="downloads" setPage={() => undefined} onClose={() => undefined} onSaved={() => undefined} api={api} /></ToastHost>);
    fireEvent.click(await screen.findByRole("switch", { name: "Catch copied links" }));
    await act(async () => answer());
    expect(screen.getByRole("switch", { name: "Catch copied links" }).getAttribute("aria-checked")).toBe("false");
    expect(screen.getByRole("switch", { name: 'Show "Download complete" popup' }).getAttribute("aria-checked")).toBe("false");
    expect(screen.getByText("Unsaved changes")).toBeTruthy();
  });

  it("keeps the dialog and the edits when saving fails", async () => {
    const { closed } = setup("downloads", { setSettings: vi.fn(async () => { throw "Pick an absolute download folder"; }) });
    fireEvent.click(await screen.findByRole("switch", { name: "Catch copied links" }));
    await act(async () => fireEvent.click(save()));
    expect(await screen.findByText("Could not save")).toBeTruthy();
    expect(screen.getByText("Pick an absolute download folder")).toBeTruthy();
    expect(closed).not.toHaveBeenCalled();
    expect(screen.getByText("Unsaved changes")).toBeTruthy();
  });

  it("network page: the effective mode shows Custom; Off hides the server rows but keeps the proxy text", async () => {
    const { api } = setup("network");
    expect((await screen.findByRole("radio", { name: "Custom" })).getAttribute("aria-checked")).toBe("true");
    expect(screen.getByLabelText("Proxy server")).toBeTruthy();
    fireEvent.click(screen.getByRole("radio", { name: "Off" }));
    expect(screen.queryByLabelText("Proxy server")).toBeNull();
    expect(screen.queryByLabelText("Proxy bypass")).toBeNull();
    await act(async () => fireEvent.click(save()));
    const sent = api.setSettings.mock.calls[0][0];
    expect(sent.proxyMode).toBe("off");
    expect(sent.proxy).toBe("http://127.0.0.1:3128");
  });

  it("network page: adds a server by its clean host and a login only with a user", async () => {
    const { api } = setup("network");
    fireEvent.change(await screen.findByLabelText("New server"), { target: { value: "  https://Files.Example.com/x " } });
    fireEvent.click(screen.getAllByRole("button", { name: "Add" })[0]);
    expect(screen.getByLabelText("Connections for files.example.com")).toBeTruthy();
    const add_login = screen.getAllByRole("button", { name: "Add" })[1];
    fireEvent.change(screen.getByLabelText("Login site"), { target: { value: "https://intranet.test/" } });
    expect(add_login).toHaveProperty("disabled", true);
    fireEvent.change(screen.getByLabelText("Login user"), { target: { value: "me" } });
    fireEvent.click(add_login);
    expect(screen.getByText("me · ••••••")).toBeTruthy();
    const quota = screen.getByLabelText("Limit MB");
    fireEvent.change(quota, { target: { value: "" } });
    fireEvent.blur(quota);
    await act(async () => fireEvent.click(save()));
    const sent = api.setSettings.mock.calls[0][0];
    expect(sent.serverLimits).toEqual({ "files.example.com": 2 });
    expect(sent.siteLogins).toEqual([{ site: "intranet.test", user: "me", password: "" }]);
    expect(sent.quotaMb).toBe(1);
  });

  it("network page: Add refuses a fraction of connections and a host that names no server, saying why", async () => {
    const { api } = setup("network");
    const server = await screen.findByLabelText("New server");
    const count = screen.getByLabelText("New server connections");
    const add = () => fireEvent.click(screen.getAllByRole("button", { name: "Add" })[0]);
    fireEvent.change(server, { target: { value: "files.example.com" } });
    // Typed key by key: "3" is taken on the way, then "3.5" is no whole number.
    fireEvent.change(count, { target: { value: "3" } });
    fireEvent.change(count, { target: { value: "3.5" } });
    add();
    expect(screen.queryByLabelText("Connections for files.example.com")).toBeNull();
    expect(document.getElementById("new-server-problem")?.textContent).toBe("Type a whole number for New server connections.");
    fireEvent.change(count, { target: { value: "4" } });
    expect(document.getElementById("new-server-problem")).toBeNull();
    fireEvent.change(server, { target: { value: "127.0." } });
    add();
    expect(screen.queryByLabelText("Connections for 127.0.")).toBeNull();
    expect(screen.getByText(/^"127\.0\." is not a server name/)).toBeTruthy();
    expect(server.getAttribute("aria-invalid")).toBe("true");
    fireEvent.change(server, { target: { value: "127.0.0.1" } });
    add();
    expect((screen.getByLabelText("Connections for 127.0.0.1") as HTMLInputElement).value).toBe("4");
    expect(document.getElementById("new-server-problem")).toBeNull();
    await act(async () => fireEvent.click(save()));
    expect(api.setSettings.mock.calls[0][0].serverLimits).toEqual({ "127.0.0.1": 4 });
  });

  it("scheduler: days toggle in order and a stop time of 00:00 stores 0", async () => {
    const { api } = setup("schedule");
    for (const d of ["Sunday", "Monday", "Sunday"]) fireEvent.click(await screen.findByRole("button", { name: d }));
    expect(screen.getByText("1 day")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Stop time"), { target: { value: "00:00" } });
    await act(async () => fireEvent.click(save()));
    expect(api.setSettings.mock.calls[0][0].schedule).toMatchObject({ days: [1], stopMinute: 0 });
  });

  it("scheduler: a half-typed time is neither stored nor written back; leaving it shows the stored time", async () => {
    const { api } = setup("schedule");
    const start = (await screen.findByLabelText("Start time")) as HTMLInputElement;
    const stop = screen.getByLabelText("Stop time") as HTMLInputElement;
    expect(start.value).toBe("01:00");
    // While hours or minutes are still being typed the field's value is empty.
    fireEvent.focus(start);
    fireEvent.change(start, { target: { value: "" } });
    expect(start.value).toBe("");
    expect(screen.queryByText("Unsaved changes")).toBeNull();
    fireEvent.change(start, { target: { value: "01:30" } });
    fireEvent.blur(start);
    expect(start.value).toBe("01:30");
    fireEvent.focus(stop);
    fireEvent.change(stop, { target: { value: "" } });
    fireEvent.blur(stop);
    expect(stop.value).toBe("02:00");
    await act(async () => fireEvent.click(save()));
    expect(api.setSettings.mock.calls[0][0].schedule).toMatchObject({ startMinute: 90, stopMinute: 120 });
  });

  it("browser page: where no file manager opens the extension folder, its path is shown to copy", async () => {
    const { api } = setup("browser", {
      revealExtensionFolder: vi.fn(async () => {
        throw "Could not open /usr/share/velloran/extension: No application is registered as handling this file";
      }),
    });
    expect(await screen.findByText("Registered with 1 browser")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Extension folder" })));
    expect(screen.getByRole("alert").textContent).toContain("Could not open /usr/share/velloran/extension: No application");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy path" })));
    expect(api.clipboardWrite).toHaveBeenCalledWith("/usr/share/velloran/extension");
  });

  it("scheduler: a time that is not whole and valid is marked, kept and not saved; nothing is stored on the way", async () => {
    const cases: [string, boolean][] = [
      // typed key by key, marked while still in the field (it cannot become a time)
      ["2560", true], ["9999", true], ["25:00", true],
      // unfinished: marked once the field is left
      ["7", false],
    ];
    for (const [typed, at_once] of cases) {
      const { api } = setup("schedule");
      const start = (await screen.findByLabelText("Start time")) as HTMLInputElement;
      fireEvent.focus(start);
      for (let i = 1; i <= typed.length; i++) fireEvent.change(start, { target: { value: typed.slice(0, i) } });
      // "2560" passes "256" on its way: that is no time, and nothing was stored.
      expect(screen.queryByText("Unsaved changes"), typed).toBeNull();
      expect(start.getAttribute("aria-invalid"), typed).toBe(at_once ? "true" : null);
      fireEvent.blur(start);
      expect(start.value, typed).toBe(typed);
      expect(start.getAttribute("aria-invalid"), typed).toBe("true");
      expect(screen.getByRole("alert").id).toBe(start.getAttribute("aria-describedby"));
      // Another change makes Save possible; the marked time holds it back with a reason.
      fireEvent.click(screen.getByRole("button", { name: "Monday" }));
      await act(async () => fireEvent.click(save()));
      expect(api.setSettings, typed).not.toHaveBeenCalled();
      expect(await screen.findByText("Type a time from 00:00 to 23:59 for Start time, such as 07:30.")).toBeTruthy();
      // Mended, it is saved.
      fireEvent.focus(start);
      fireEvent.change(start, { target: { value: "0730" } });
      fireEvent.blur(start);
      expect(start.value).toBe("07:30");
      expect(start.getAttribute("aria-invalid")).toBeNull();
      await act(async () => fireEvent.click(save()));
      expect(api.setSettings.mock.calls[0][0].schedule).toMatchObject({ startMinute: 450, days: [1] });
      cleanup();
    }
  });

  it("about page: a failed engine update is shown whole, in red", async () => {
    const sentence = "Could not reach the release server; the engine stays at 2026.01.01.";
    setup("about", { updateVideoEngine: vi.fn(async () => { throw sentence; }) });
    expect(await screen.findByText("yt-dlp 2026.01.01 · updates itself every 2 days")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update now" })));
    const toast = (await screen.findByText(sentence)).closest(".toast")!;
    expect(toast.querySelector(".ttitle")?.textContent).toBe("Update failed");
    expect(toast.classList.contains("bad")).toBe(true);
    // Not cut to one line.
    expect(toast.classList.contains("whole")).toBe(true);
  });

  it("about page: the system's video engine is said to be the system's to update, with no Update now", async () => {
    const update = vi.fn(async () => "Updated");
    setup("about", {
      appInfo: vi.fn(async () => ({ version: "1.0.1", ytdlp: "2026.01.01", ytdlpSystem: true, browsers: [], dataDir: "/d" })),
      updateVideoEngine: update,
    });
    expect(await screen.findByText("yt-dlp 2026.01.01 · installed by the system, which updates it with its other packages")).toBeTruthy();
    expect(screen.getByText("Updated by the system")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Update now" })).toBeNull();
    expect(update).not.toHaveBeenCalled();
  });

  it("has one height for every page, so the page list does not move under the pointer", () => {
    // The page drawn here has no layout: the rule that fixes the height is read from the style sheet.
    const css = readFileSync(join(__dirname, "../src/styles.css"), "utf8");
    const rule = (selector: string) => css.match(new RegExp(`^${selector.replace(/[.>]/g, "\\$&")} \\{([^}]*)\\}`, "m"))?.[1] ?? "";
    const frame = rule(".settings");
    expect(frame).toMatch(/(^|[ ;])height: min\(620px, calc\(100vh - 220px\)\)/);
    expect(frame).not.toMatch(/min-height|max-height/);
    // A longer page scrolls inside the frame instead of stretching it.
    expect(rule(".settings > .spage")).toMatch(/overflow-y: auto/);
    expect(rule(".settings > .spage")).not.toMatch(/max-height/);
  });

  it("about page: a failed check reports in red and ends busy", async () => {
    setup("about", { checkUpdate: vi.fn(async () => { throw "offline"; }) });
    expect(await screen.findByText("yt-dlp 2026.01.01 · updates itself every 2 days")).toBeTruthy();
    const check = screen.getByRole("button", { name: "Check" });
    await act(async () => fireEvent.click(check));
    expect(await screen.findByText("Update check failed")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Check" })).toHaveProperty("disabled", false);
  });
});
