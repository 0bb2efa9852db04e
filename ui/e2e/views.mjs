// The page's dialogs, popups and widget in Debian's Chromium against the real program behind
// velloran-testhost, with nginx on loopback serving small files and a page to grab from:
// the welcome of a first run, every settings page changed, saved and read back from the host,
// the batch and grabber dialogs adding their links, the checksum dialog on a finished file,
// the popups and the widget at their window sizes, keyboard-only paths, the minimum window
// size, and an accessibility scan (axe-core) of every view. Screenshots go to test-artifacts/.
//
//   node e2e/views.mjs [path/to/velloran-testhost]
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Run, until } from "./harness.mjs";
import { toasts_by_dialog } from "./measure.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const hostbin = process.argv[2] ?? join(root, "..", "build/release/bin/velloran-testhost");
const out = join(root, "test-artifacts");
const axe_source = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
mkdirSync(out, { recursive: true });
if (!existsSync(join(root, "dist/index.html"))) {
  console.error("build the page first (npm run build)");
  process.exit(1);
}

const run = new Run("velloran-ui-views-");
const check = (ok, what) => run.check(ok, what);

// Files to add in batches, a page that links to files for the grabber, a file to verify.
const www = join(run.tmp, "www");
for (const d of ["b", "g", "sum"]) mkdirSync(join(www, d), { recursive: true });
for (let i = 1; i <= 3; i++) writeFileSync(join(www, "b", `part-${i}.bin`), randomBytes(64 * 1024));
writeFileSync(join(www, "g", "manual.pdf"), randomBytes(20 * 1024));
writeFileSync(join(www, "g", "tools.zip"), randomBytes(30 * 1024));
writeFileSync(join(www, "g", "index.html"), `<!doctype html><title>Files</title>
<a href="manual.pdf">Manual</a> <a href="tools.zip">Tools</a> <a href="/g/index.html">again</a>`);
const sum_bytes = randomBytes(256 * 1024);
writeFileSync(join(www, "sum", "checked.bin"), sum_bytes);
const sum_hex = createHash("sha256").update(sum_bytes).digest("hex");

let host;
const call = (command, args = {}) => host.invoke(command, args);

// Accessibility: serious and critical findings of axe-core, except the palette's contrast.
const axe_findings = [];
async function scan(page, view) {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ content: axe_source });
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations
      .filter((v) => (v.impact === "serious" || v.impact === "critical") && v.id !== "color-contrast")
      .map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | ")}`);
  });
  for (const f of found) axe_findings.push(`${view}: ${f}`);
  return found;
}

let browser;
try {
  const files = await run.nginx(www, "types { text/html html; application/pdf pdf; application/zip zip; }\n  default_type application/octet-stream;");
  // This run starts with the welcome of a first run.
  host = await run.testhost(hostbin, join(root, "dist"), { name: "views", welcome: true });
  browser = await run.browser(host.token, { colorScheme: "light", reducedMotion: "reduce" });
  const open = async (address = "/?window=main") => {
    const page = await browser.newPage();
    page.on("pageerror", (e) => check(false, `no page error (${e.message})`));
    await page.goto(`${host.base}${address}`);
    return page;
  };
  const shot = async (page, name) => {
    await page.waitForTimeout(250);
    await page.screenshot({ path: join(out, `${name}.png`) });
  };
  // A view in both palettes: the light one as shown, then the dark one, then back.
  const both = async (page, name) => {
    await shot(page, `${name}-light`);
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
    await shot(page, `${name}-dark`);
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
  };
  const set_theme = async (page, theme) => {
    if (await page.evaluate(() => document.documentElement.dataset.theme) === theme) return;
    await page.getByRole("button", { name: "View" }).click();
    await page.getByRole("menuitem", { name: theme === "dark" ? "Dark mode" : "Light mode" }).click();
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
  };
  const toast = (page, text) => page.locator(".toast", { hasText: text }).first().waitFor({ timeout: 10000 }).then(() => true, () => false);

  // ---- the welcome, on a first run only ----
  let page = await open();
  const welcome = page.getByRole("dialog", { name: "Welcome to Velloran" });
  check(await welcome.waitFor({ timeout: 10000 }).then(() => true, () => false), "a first run shows the welcome");
  await shot(page, "views-onboarding-0");
  await scan(page, "onboarding");
  // Keyboard only: the primary button has the focus; Enter moves on.
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Everything in one place" }).waitFor();
  const tiles = await page.evaluate(() => [...document.querySelectorAll(".onb .tile")].map((t) => {
    const title = t.querySelector("b").getBoundingClientRect();
    const text = t.querySelector("span").getBoundingClientRect();
    return title.bottom <= text.top + 0.5 && Math.abs(title.left - text.left) < 1;
  }));
  check(tiles.length === 4 && tiles.every(Boolean), "welcome: each tile's text starts on a line of its own under its title");
  await shot(page, "views-onboarding-1");
  await page.keyboard.press("Enter");
  await page.getByRole("radio", { name: "Dark" }).click();
  check(await page.evaluate(() => document.documentElement.dataset.theme) === "dark", "choosing Dark in the welcome darkens the page at once");
  await shot(page, "views-onboarding-2");
  for (const label of ["Continue", "Continue"]) await page.getByRole("button", { name: label }).click();
  await shot(page, "views-onboarding-4");
  await page.getByRole("button", { name: "Start downloading" }).click();
  await welcome.waitFor({ state: "detached", timeout: 5000 });
  // "Press Ctrl+V anywhere": a link on the program's clipboard opens the add dialog.
  await call("clipboard_write", { text: "https://example.com/after-welcome.iso" });
  await page.keyboard.press("Control+v");
  const pasted = page.getByRole("dialog", { name: "Add download" });
  check(await pasted.waitFor({ timeout: 5000 }).then(() => true, () => false)
    && await pasted.getByPlaceholder("Paste a link: file, video page or magnet").inputValue() === "https://example.com/after-welcome.iso",
  "after the welcome, Ctrl+V anywhere opens the add dialog with the copied link");
  await page.keyboard.press("Escape");
  await pasted.waitFor({ state: "detached", timeout: 5000 }).catch(() => undefined);
  let s = await call("get_settings");
  check(s.onboardingDone === true && s.theme === "dark", "finishing the welcome stores it as done with the chosen theme");
  await page.reload();
  await page.getByText("No downloads yet").waitFor();
  await page.waitForTimeout(600);
  check(await welcome.count() === 0, "the welcome does not come back once done");
  await set_theme(page, "light");

  // ---- settings: every page changed, saved and read back ----
  const dialog = page.getByRole("dialog", { name: "Settings" });
  const open_settings = async () => {
    await page.getByRole("button", { name: "Options" }).click();
    await dialog.waitFor();
  };
  const go = (name) => dialog.getByRole("navigation").getByRole("button", { name }).click();
  const number = async (label, value) => {
    const f = dialog.getByLabel(label, { exact: true });
    await f.fill(String(value));
    await f.blur();
  };
  const save = async () => {
    await dialog.getByRole("button", { name: "Save" }).click();
    const ok = await toast(page, "Settings saved");
    await dialog.waitFor({ state: "detached", timeout: 5000 }).catch(() => undefined);
    return ok;
  };
  const rounds = [
    ["General", async () => {
      await dialog.getByRole("switch", { name: "Sort into folders by type" }).click();
      await dialog.getByRole("button", { name: "Default folder for Video" }).count();
      await dialog.getByRole("radio", { name: "System" }).click();
      await dialog.getByRole("switch", { name: "Keep running in the tray when closed" }).click();
    }, (a, b) => a.sortIntoCategories !== b.sortIntoCategories && b.theme === "system" && a.minimizeToTray !== b.minimizeToTray],
    ["Downloads", async () => {
      await dialog.getByRole("switch", { name: "Catch copied links" }).click();
      await dialog.getByRole("radio", { name: "Keep existing" }).click();
      await number("Retries", 40);
      await dialog.getByRole("switch", { name: "Keep the server's file date" }).click();
    }, (a, b) => a.clipboardWatch !== b.clipboardWatch && b.onDuplicate === "skip" && b.autoRetry === 20 && a.keepServerDate !== b.keepServerDate],
    ["Speed", async () => {
      await number("Downloads at the same time", 5);
      await dialog.getByRole("radio", { name: "16" }).click();
      await number("Speed limit", 0);
    }, (a, b) => b.maxParallel === 5 && b.connectionsPerDownload === 16 && b.speedLimitKbps === 0],
    ["Network", async () => {
      await dialog.getByRole("radio", { name: "Custom" }).click();
      await dialog.getByLabel("Proxy server", { exact: true }).fill("http://127.0.0.1:3128");
      await dialog.getByLabel("Proxy bypass", { exact: true }).fill("localhost 127.0.0.1");
      await dialog.getByLabel("New server", { exact: true }).fill(" https://Mirror.Example.COM/pub ");
      await dialog.getByRole("button", { name: "Add", exact: true }).first().click();
      await dialog.getByLabel("Login site", { exact: true }).fill("https://intranet.example.org/");
      await dialog.getByLabel("Login user", { exact: true }).fill("me");
      await dialog.getByLabel("Login password", { exact: true }).fill("secret");
      await dialog.getByRole("button", { name: "Add", exact: true }).last().click();
      await dialog.getByRole("switch", { name: "Limit how much is downloaded" }).click();
      await number("Limit MB", 2048);
      await number("Hours", 12);
      await dialog.getByLabel("User-Agent", { exact: true }).fill("Velloran test agent");
    }, (a, b) => b.proxyMode === "manual" && b.proxy === "http://127.0.0.1:3128" && b.proxyBypass === "localhost 127.0.0.1"
      && b.serverLimits["mirror.example.com"] === 2 && b.siteLogins.length === 1 && b.siteLogins[0].site === "intranet.example.org"
      && b.siteLogins[0].password === "secret" && b.quotaEnabled === true && b.quotaMb === 2048 && b.quotaHours === 12
      && b.userAgent === "Velloran test agent"],
    ["Browser", async () => {
      await dialog.getByRole("switch", { name: "Take over every file type" }).click();
      await dialog.getByLabel("File types to take over", { exact: true }).fill("zip  pdf mp4");
      await dialog.getByLabel("Excluded sites", { exact: true }).fill("example.com");
    }, (a, b) => a.captureAllTypes !== b.captureAllTypes && b.captureExtensions === "ZIP  PDF MP4" && b.excludedSites === "example.com"],
    ["Torrents", async () => {
      if (!(await dialog.getByRole("switch", { name: "Keep seeding after download" }).getAttribute("aria-checked") === "true")) {
        await dialog.getByRole("switch", { name: "Keep seeding after download" }).click();
      }
      await number("Seed ratio", 1.26);
      await number("Peers per torrent", 9000);
      await number("Listening port", 51413);
    }, (a, b) => b.torrentSeedRatio === 1.3 && b.torrentPeerLimit === 500 && b.torrentListenPort === 51413],
    ["Scheduler", async () => {
      await dialog.getByRole("switch", { name: "Use the scheduler" }).click();
      // Typed digit by digit, as a person does: a field rewritten while its hours are half
      // typed ended at 13:00 for 0130.
      for (const [label, keys] of [["Start time", "0130"], ["Stop time", "0000"]]) {
        await dialog.getByLabel(label, { exact: true }).focus();
        await page.keyboard.type(keys, { delay: 40 });
      }
      for (const d of ["Sunday", "Monday", "Sunday"]) await dialog.getByRole("button", { name: d }).click();
      await dialog.getByRole("radio", { name: "Sleep" }).click();
    }, (a, b) => b.schedule.enabled === !a.schedule.enabled && b.schedule.startMinute === 90 && b.schedule.stopMinute === 0
      && JSON.stringify(b.schedule.days) === "[1]" && b.schedule.whenDone === "sleep"],
  ];
  for (const [name, act, ok] of rounds) {
    const before = await call("get_settings");
    await open_settings();
    await go(name);
    await act();
    const saved = await save();
    const after = await call("get_settings");
    check(saved && ok(before, after), `settings page ${name}: changed, saved and read back from the host`);
  }
  // A whole-number field typed with keys: a fraction stays in the field, marked, and is not saved;
  // the save says why in a sentence of the program's own.
  await open_settings();
  await go("Downloads");
  const retries = dialog.getByLabel("Retries", { exact: true });
  const type_into = async (field, text) => {
    await field.click();
    await page.keyboard.press("Control+a");
    await page.keyboard.type(text);
    await page.keyboard.press("Tab");
  };
  await type_into(retries, "2.5");
  const marked = await retries.inputValue() === "2.5" && await dialog.getByText("Whole numbers only").isVisible();
  await dialog.getByRole("switch", { name: "Catch copied links" }).click();
  await dialog.getByRole("button", { name: "Save" }).click();
  const said = await toast(page, "Type a whole number for Retries.");
  await shot(page, "views-settings-whole-number");
  check(marked && said && (await page.locator(".toast", { hasText: "invalid type" }).count()) === 0,
    "settings: 2.5 typed into Retries is kept, marked and not saved, with the program's own sentence");
  await type_into(retries, "4");
  const retried = await save();
  check(retried && (await call("get_settings")).autoRetry === 4, "settings: the whole number typed next is saved");

  // A change made elsewhere (the done popup's "Don't show again") shows when the dialog opens,
  // and switching it back on can be saved.
  await call("suppress_complete_popup");
  await open_settings();
  await go("Downloads");
  const popup_switch = dialog.getByRole("switch", { name: 'Show "Download complete" popup' });
  check(await until(async () => await popup_switch.getAttribute("aria-checked") === "false"), "settings: a change made elsewhere shows when the dialog opens");
  await popup_switch.click();
  check(await save() && (await call("get_settings")).showCompletePopup === true, "settings: the popup switched back on is saved");
  // Put the proxy back so that the downloads below go straight to nginx.
  s = await call("get_settings");
  await call("set_settings", { settings: { ...s, proxyMode: "off", theme: "light", maxParallel: 5 } });
  await page.reload();
  await page.getByText("No downloads yet").waitFor();

  // About: the update check's own answer shows in a red toast while it is not built. The window
  // has the program's own size here.
  await page.setViewportSize({ width: 1120, height: 720 });
  await open_settings();
  await go("About");
  await dialog.getByRole("button", { name: "Check" }).click();
  check(await toast(page, "Update check failed") || await until(async () => /Up to date|available|No update/.test(await dialog.textContent())),
    "About: Check reports the check's answer");
  // Toasts shown while a dialog is open keep clear of it: nothing of the dialog is hidden, and
  // the dialog's own answer is there to read.
  if (await page.locator(".toast").count()) {
    await dialog.getByRole("button", { name: "Check" }).click();
    await until(async () => (await page.locator(".toast").count()) >= 2);
    // The toasts come to rest beside the dialog: what is read is where they stand then.
    const seen = await toasts_by_dialog(page);
    await shot(page, "views-toast-over-settings");
    check(seen.over.length === 0 && seen.shown,
      `a toast shown with the settings open hides nothing of the dialog (${seen.over.length} points, from ${seen.over[0]}) and is shown whole (${seen.box})`);
  }
  await page.keyboard.press("Escape");
  await page.setViewportSize({ width: 1180, height: 760 });

  // A long download folder ends with an ellipsis before its "Change" button.
  s = await call("get_settings");
  await call("set_settings", { settings: { ...s, downloadDir: `/home/someone/${"a-rather-long-folder-name/".repeat(6)}Downloads` } });
  await page.reload();
  await page.getByText("No downloads yet").waitFor();
  await open_settings();
  await go("General");
  const folder = await dialog.locator(".spath").first().evaluate((p) => {
    const change = p.closest(".setrow").querySelector("button").getBoundingClientRect();
    return { cut: p.scrollWidth > p.clientWidth && getComputedStyle(p).textOverflow === "ellipsis", clear: p.getBoundingClientRect().right <= change.left };
  });
  await shot(page, "views-settings-long-folder");
  check(folder.cut && folder.clear, `settings: a long folder is cut with an ellipsis before "Change" (${JSON.stringify(folder)})`);
  await page.keyboard.press("Escape");
  await call("set_settings", { settings: s });
  await page.reload();
  await page.getByText("No downloads yet").waitFor();
  await open_settings();

  // Screenshots of every settings page in both themes, with an accessibility scan.
  for (const theme of ["light", "dark"]) {
    if (!(await dialog.count())) await open_settings();
    if (theme === "dark") {
      await page.keyboard.press("Escape");
      await set_theme(page, "dark");
      await open_settings();
    }
    const frames = new Set();
    for (const name of ["General", "Downloads", "Speed", "Network", "Browser", "Torrents", "Scheduler", "About"]) {
      await go(name);
      await shot(page, `views-settings-${name.toLowerCase()}-${theme}`);
      const box = await dialog.boundingBox();
      frames.add(box ? `${Math.round(box.x)},${Math.round(box.y)} ${Math.round(box.width)}x${Math.round(box.height)}` : "none");
      if (theme === "light") await scan(page, `settings ${name}`);
    }
    check(frames.size === 1, `settings (${theme}): the dialog keeps its place and height on every page (${[...frames].join("; ")})`);
    await page.keyboard.press("Escape");
  }
  await set_theme(page, "light");

  // ---- batch dialog ----
  const rows = page.locator(".row");
  await page.getByRole("button", { name: "Tasks" }).click();
  await page.getByRole("menuitem", { name: "Add batch download…" }).click();
  const batch = page.getByRole("dialog", { name: "Batch download" });
  await batch.getByRole("tab", { name: "Numbered pattern" }).click();
  await batch.getByLabel("Pattern", { exact: true }).fill(`${files}/b/part-[1-3].bin`);
  check(await batch.getByText("3 links found").waitFor({ timeout: 5000 }).then(() => true, () => false), "batch: a numbered pattern expands to 3 links");
  await both(page, "views-batch");
  await scan(page, "batch dialog");
  await batch.getByRole("button", { name: "Add 3" }).click();
  check(await toast(page, "3 downloads added"), "batch: Add 3 adds three downloads");
  check(await until(async () => (await rows.count()) === 3), "batch: the three rows show up");
  // A pasted text with links among other words.
  await page.getByRole("button", { name: "Tasks" }).click();
  await page.getByRole("menuitem", { name: "Add batch download…" }).click();
  await batch.getByRole("tab", { name: "Paste links" }).click();
  await batch.getByLabel("Links", { exact: true }).fill(`see ${files}/sum/checked.bin and nothing else`);
  await batch.getByText("1 link found").waitFor({ timeout: 5000 });
  await batch.getByRole("button", { name: "Add 1" }).click();
  check(await until(async () => (await rows.count()) === 4), "batch: a link picked out of pasted text is added");

  // ---- site grabber ----
  await page.getByRole("button", { name: "Grabber" }).click();
  const grab = page.getByRole("dialog", { name: "Site grabber" });
  const types_fit = await grab.getByLabel("File types", { exact: true }).evaluate((field) => {
    const css = getComputedStyle(field);
    const ctx = document.createElement("canvas").getContext("2d");
    ctx.font = `${css.fontStyle} ${css.fontWeight} ${css.fontSize} ${css.fontFamily}`;
    return ctx.measureText(field.placeholder).width <= field.clientWidth - parseFloat(css.paddingLeft) - parseFloat(css.paddingRight);
  });
  check(types_fit, "grabber: the file-types field shows its whole placeholder");
  await grab.getByLabel("Page address", { exact: true }).fill(`${files}/g/index.html`);
  await grab.getByLabel("Page address", { exact: true }).press("Enter");
  check(await grab.getByText("2 of 2 selected").waitFor({ timeout: 10000 }).then(() => true, () => false), "grabber: the page's two files are found and selected");
  await both(page, "views-grabber");
  await scan(page, "grabber dialog");
  await grab.getByRole("button", { name: "Download selected" }).click();
  check(await toast(page, "2 files added from the site"), "grabber: Download selected adds them");
  check(await until(async () => (await rows.count()) === 6), "grabber: two more rows");

  // ---- checksum of a finished file ----
  const checked = page.locator(".row", { hasText: "checked.bin" });
  await checked.locator(".st-completed").waitFor({ timeout: 20000 });
  const verify = page.getByRole("dialog", { name: "Verify checksum" });
  const open_verify = async () => {
    await checked.getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: "Verify checksum…" }).click();
    await verify.waitFor();
  };
  await open_verify();
  await verify.getByRole("button", { name: "Calculate" }).click();
  check(await verify.getByText(sum_hex).waitFor({ timeout: 10000 }).then(() => true, () => false), "checksum: the digest of the finished file is the served file's");
  await verify.getByLabel("Expected value (optional, from the website)", { exact: true }).fill(sum_hex);
  await verify.getByRole("button", { name: "Calculate" }).click();
  check(await verify.getByText("Match: the file is intact.").waitFor({ timeout: 10000 }).then(() => true, () => false), "checksum: the right value matches");
  await both(page, "views-checksum");
  await scan(page, "checksum dialog");
  await verify.getByLabel("Expected value (optional, from the website)", { exact: true }).fill("0".repeat(64));
  await verify.getByRole("button", { name: "Calculate" }).click();
  check(await verify.getByText("Does NOT match: the file may be corrupt or tampered with.").waitFor({ timeout: 10000 }).then(() => true, () => false), "checksum: a wrong value does not match");
  await verify.getByLabel("Expected value (optional, from the website)", { exact: true }).fill("abc");
  await verify.getByRole("button", { name: "Calculate" }).click();
  check(await verify.locator(".pop-err").waitFor({ timeout: 10000 }).then(() => true, () => false), "checksum: a value of the wrong length shows the command's sentence");
  await page.keyboard.press("Escape");

  // ---- keyboard only ----
  // Main view: Tab reaches the list, arrows move, Space selects, Enter opens the details.
  await page.getByRole("combobox").first().focus();
  let on_row = false;
  for (let i = 0; i < 5 && !on_row; i++) {
    await page.keyboard.press("Tab");
    on_row = await page.evaluate(() => document.activeElement?.classList.contains("row") ?? false);
  }
  check(on_row, "keyboard: Tab reaches the download list");
  const focused_id = () => page.evaluate(() => document.activeElement?.getAttribute("data-id"));
  await page.keyboard.press("Home");
  const first = await focused_id();
  await page.keyboard.press("ArrowDown");
  const second = await focused_id();
  check(second && second !== first, "keyboard: ArrowDown moves to the next row");
  const selected_ids = () => page.evaluate(() => [...document.querySelectorAll(".row[aria-selected=true]")].map((r) => r.getAttribute("data-id")));
  check(JSON.stringify(await selected_ids()) === JSON.stringify([second]), "keyboard: the selection moves with the focus");
  await page.keyboard.press("Space");
  check((await selected_ids()).length === 0, "keyboard: Space takes the row out of the selection");
  await page.keyboard.press("Space");
  check(JSON.stringify(await selected_ids()) === JSON.stringify([second]), "keyboard: Space puts it back");
  await page.keyboard.press("Control+ArrowUp");
  check(await focused_id() === first && JSON.stringify(await selected_ids()) === JSON.stringify([second]), "keyboard: Ctrl+ArrowUp moves the focus alone");
  await page.keyboard.press("Enter");
  check(await page.locator(".details").waitFor({ timeout: 10000 }).then(() => true, () => false)
    && await page.locator(`.row[data-id="${first}"]`).getAttribute("aria-selected") === "true", "keyboard: Enter opens the row's details");
  await both(page, "views-main-details");
  await scan(page, "main view with details");
  // Delete is ignored while a menu is open.
  const count_before = await rows.count();
  // A menu: opened from its button, arrows move, Escape closes and gives the focus back.
  await page.getByRole("button", { name: "Tasks" }).focus();
  await page.keyboard.press("Enter");
  const menu = page.getByRole("menu");
  await menu.waitFor();
  // The menu moves the focus to its first item once it is drawn: wait for that, not for a frame.
  const focus_becomes = (fn) => page.waitForFunction(fn, null, { timeout: 10000 }).then(() => true, () => false);
  check(await focus_becomes(() => document.activeElement?.getAttribute("role") === "menuitem"), "keyboard: an opened menu takes the focus");
  await page.keyboard.press("ArrowDown");
  check(await focus_becomes(() => document.activeElement?.textContent?.includes("Add batch download")), "keyboard: ArrowDown moves in the menu");
  await scan(page, "menu");
  await page.keyboard.press("Delete");
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached", timeout: 10000 });
  check(await focus_becomes(() => document.activeElement?.textContent === "Tasks"), "keyboard: Escape closes the menu and gives the focus back");
  check(await rows.count() === count_before, "keyboard: Delete does nothing while a menu is open");
  // The row's More button from the keyboard opens its menu next to it, not at the corner. The
  // button is measured where it stood when it was pressed (rows may move afterwards: a toast that
  // goes frees the band it kept, a row's state re-sorts the list), the menu once it has stopped
  // moving in.
  await checked.getByRole("button", { name: "More" }).focus();
  await page.evaluate(() => {
    window.__pressed = null;
    document.addEventListener("click", (e) => {
      const b = e.target instanceof Element ? e.target.closest("[aria-label=More]") : null;
      if (b) window.__pressed = b.getBoundingClientRect().toJSON();
    }, { capture: true, once: true });
  });
  await page.keyboard.press("Enter");
  await menu.waitFor();
  // Two frames apart, at the same place: the menu's opening movement is over.
  const settled = () => page.evaluate(() => new Promise((done) => {
    const box = () => document.querySelector("[role=menu]")?.getBoundingClientRect().toJSON();
    const first = box();
    requestAnimationFrame(() => requestAnimationFrame(() => {
      const now = box();
      done(first && now && window.__pressed && JSON.stringify(first) === JSON.stringify(now) ? { menu: now, button: window.__pressed } : null);
    }));
  }));
  const placed = await until(settled);
  const under = placed && Math.abs(placed.menu.y - (placed.button.bottom + 4)) < 12 && placed.menu.x > 100;
  check(under, `keyboard: More opens its menu under the button${under ? "" : ` (${JSON.stringify(placed)})`}`);
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached", timeout: 10000 });
  // The add dialog: Ctrl+N, type, Enter (twice: one download).
  await page.keyboard.press("Control+n");
  const add = page.getByRole("dialog", { name: "Add download" });
  await add.waitFor();
  // The link field takes the keyboard once the dialog is drawn.
  await focus_becomes(() => document.activeElement?.getAttribute("placeholder") === "Paste a link: file, video page or magnet");
  await page.keyboard.type(`${files}/b/part-1.bin?again=1`);
  await add.getByText("Resumable, multi-connection").waitFor({ timeout: 10000 });
  await both(page, "views-add");
  await scan(page, "add dialog");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Enter").catch(() => undefined);
  await add.waitFor({ state: "detached", timeout: 5000 }).catch(() => undefined);
  const listed_again = async () => (await call("list_downloads")).filter((d) => d.url.includes("again=1")).length;
  await until(async () => await listed_again() >= 1);
  // A second add from the second Enter would be on its way by now: it is given a moment to show.
  await page.waitForTimeout(800);
  const listed = await listed_again();
  check(listed === 1, `keyboard: Enter in the add dialog adds once (${listed})`);
  // The settings dialog: opened from its button, Tab stays inside, Escape gives the focus back.
  await page.getByRole("button", { name: "Options" }).focus();
  await page.keyboard.press("Enter");
  await dialog.waitFor();
  let inside = true;
  for (let i = 0; i < 50; i++) {
    await page.keyboard.press("Tab");
    inside &&= await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]"));
  }
  check(inside, "keyboard: Tab stays inside the settings dialog");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached", timeout: 10000 });
  check(await focus_becomes(() => document.activeElement?.textContent === "Options"), "keyboard: closing the settings dialog gives the focus back");
  await scan(page, "main view");

  // ---- the main window at its minimum size ----
  for (const theme of ["light", "dark"]) {
    await set_theme(page, theme);
    await page.setViewportSize({ width: 860, height: 560 });
    await shot(page, `views-min-main-${theme}`);
    const ribbon = await page.evaluate(() => {
      const boxes = [...document.querySelectorAll(".ribbon .rb")].map((b) => b.getBoundingClientRect());
      const overlap = boxes.some((b, i) => i > 0 && b.left < boxes[i - 1].right - 0.5);
      const labels = [...document.querySelectorAll(".ribbon .rb span")].every((s) => s.scrollWidth <= s.clientWidth + 1 && s.getBoundingClientRect().bottom <= s.parentElement.getBoundingClientRect().bottom);
      const pill = document.querySelector(".limiter").getBoundingClientRect();
      return { overlap, labels, pill: pill.right <= window.innerWidth && pill.left >= 0 };
    });
    check(!ribbon.overlap && ribbon.labels && ribbon.pill, `minimum size (${theme}): ribbon buttons apart, labels whole, limiter in the window`);
    await open_settings();
    await shot(page, `views-min-settings-${theme}`);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+n");
    await add.waitFor();
    await shot(page, `views-min-add-${theme}`);
    await page.keyboard.press("Escape");
    await page.setViewportSize({ width: 1180, height: 760 });
  }
  await set_theme(page, "light");
  await page.close();

  // ---- popups and the widget at their window sizes ----
  const done = (await call("list_downloads")).find((d) => d.fileName === "checked.bin");
  const small = async (address, width, height, name, theme) => {
    const p = await browser.newPage({ viewport: { width, height } });
    const fits = [];
    await p.route("**/invoke/fit_window*", async (route) => {
      fits.push(JSON.parse(route.request().postData() ?? "{}").height);
      await route.fulfill({ json: null });
    });
    await p.goto(`${host.base}${address}`);
    await p.locator(".pv, .wgt").first().waitFor();
    await p.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    // As the program does: the window takes each height the page reports.
    const content = () => p.evaluate(() => document.querySelector(".popwrap, .wgtwrap").getBoundingClientRect().height);
    let h = 0;
    let card = 0;
    for (let i = 0; i < 6; i++) {
      await p.waitForTimeout(300);
      h = fits.at(-1) ?? height;
      await p.setViewportSize({ width, height: h });
      await p.waitForTimeout(100);
      card = await content();
      if (Math.abs(card - h) <= 1 && fits.at(-1) === h) break;
    }
    if (process.env.DEBUG_FIT) console.log("fits", fits, card);
    await shot(p, name);
    return { p, h, card };
  };
  for (const theme of ["light", "dark"]) {
    const { p, h, card } = await small(`/?window=done#done?id=${done.id}`, 396, 220, `views-done-${theme}`, theme);
    check(h > 100 && Math.abs(card - h) <= 1 && (await p.getByText("checked.bin").count()) > 0,
      `done popup (${theme}): drawn at 396 px wide, the window fitted to its card (${h} px, card ${card})`);
    if (theme === "light") {
      await p.getByRole("button", { name: "Details" }).click();
      await p.waitForTimeout(400);
      await shot(p, "views-done-details-light");
      await scan(p, "done popup");
    }
    await p.close();
    const w = await small("/?window=widget#widget", 340, 92, `views-widget-${theme}`, theme);
    check(w.h > 50 && (await w.p.getByText(/paused \/ waiting|downloading|Velloran/).count()) > 0, `widget (${theme}): drawn at 340 px wide (${w.h} px)`);
    if (theme === "light") await scan(w.p, "widget");
    await w.p.close();
    // No staged request can reach a test host: the confirm popup shows the command's answer.
    const c = await small("/?window=confirm#confirm?id=none", 396, 220, `views-confirm-${theme}`, theme);
    check(await c.p.locator(".pop-err").count() === 1, `confirm popup (${theme}): an unknown request shows the command's sentence`);
    if (theme === "light") await scan(c.p, "confirm popup");
    await c.p.close();
  }
  // Without a compositing manager the page draws the card to the window's edges.
  const opaque = await browser.newPage({ viewport: { width: 396, height: 220 } });
  await opaque.addInitScript(() => { window.__velloranOpaque = true; });
  await opaque.goto(`${host.base}/?window=done#done?id=${done.id}`);
  await opaque.locator(".pv").waitFor();
  const corner = await opaque.evaluate(() => {
    const r = document.querySelector(".pv").getBoundingClientRect();
    return { x: r.left, y: r.top, bg: getComputedStyle(document.body).backgroundColor };
  });
  check(corner.x === 0 && corner.y === 0 && corner.bg !== "rgba(0, 0, 0, 0)", "opaque window: the card fills the window and the page is not transparent");
  await shot(opaque, "views-done-opaque");
  await opaque.close();

  check(axe_findings.length === 0, `accessibility: no serious or critical finding but contrast${axe_findings.length ? `\n     ${axe_findings.join("\n     ")}` : ""}`);
} catch (e) {
  console.error(e);
  run.failures.push(String(e));
}
await run.finish(browser, `views run (load ${os.loadavg()[0].toFixed(1)})`);
