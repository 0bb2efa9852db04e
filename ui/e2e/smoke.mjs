// Smoke run of the built page against the in-page mock bridge, in Debian's Chromium.
// Builds the real page and the mock flavour, serves them on 127.0.0.1, drives them with
// playwright-core and writes screenshots to test-artifacts/.
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import os, { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { start_stand_in_host } from "./stand-in-host.mjs";
import { scroll_frames, toasts_by_dialog } from "./measure.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const out = join(root, "test-artifacts");
let site;
let base = "";
mkdirSync(out, { recursive: true });

// The real page is built into a folder of this run's own: dist stays whole for the programs that
// serve it meanwhile.
const real = spawnSync("npx", ["vite", "build", "--outDir", "dist-smoke", "--logLevel", "warn"], { cwd: root, stdio: "inherit" });
if (real.status !== 0) process.exit(1);
const build = spawnSync("npx", ["vite", "build", "--mode", "mock", "--outDir", "dist-mock", "--logLevel", "warn"], {
  cwd: root, stdio: "inherit", env: { ...process.env, VITE_MOCK: "1" },
});
if (build.status !== 0) process.exit(1);

const profile = mkdtempSync(join(tmpdir(), "velloran-chromium-"));
let browser;
const failures = [];
// Polls until the condition holds (rows leaving the list animate out first).
const until = async (fn, timeout = 5000) => {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v || Date.now() > end) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
};
// Timings depend on the machine; on a loaded one they are reported, and only fail the run
// with VELLORAN_UI_PERF=strict.
const strict_perf = process.env.VELLORAN_UI_PERF === "strict";
const check_perf = (ok, what) => {
  if (ok || strict_perf) return check(ok, what);
  console.log(`slow ${what} (over budget on this machine; load ${(os.loadavg()[0]).toFixed(1)} on ${os.cpus().length} cores)`);
};
const check = (ok, what) => {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failures.push(what);
};

try {
  // The mock flavour is served from a loopback port of our own choosing by the system.
  site = await start_stand_in_host(join(root, "dist-mock"), "not-used");
  base = `${site.base}/`;
  // A fresh profile folder for every run.
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1180, height: 760 },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
    ],
  });

  const open = async (scenario, theme = "light") => {
    const page = await browser.newPage();
    page.on("pageerror", (e) => console.log(`page error: ${e.message}`));
    await page.addInitScript(([s, t]) => {
      window.__velloranMockScenario = s;
      window.__velloranMockTheme = t;
    }, [scenario, theme]);
    await page.goto(base);
    return page;
  };
  const shot = async (page, name) => {
    await page.waitForTimeout(400);
    await page.screenshot({ path: join(out, `${name}.png`) });
  };

  for (const theme of ["light", "dark"]) {
    const empty = await open("empty", theme);
    await empty.getByText("No downloads yet").waitFor();
    check((await empty.locator("html").getAttribute("data-theme")) === theme, `${theme}: theme applied from the settings`);
    await shot(empty, `main-empty-${theme}`);
    await empty.close();

    const busy = await open("busy", theme);
    await busy.locator(".row").first().waitFor();
    await shot(busy, `main-busy-${theme}`);
    await busy.locator(".row", { hasText: "debian-12.8.0" }).click();
    await busy.locator(".details .segmap").waitFor();
    // Each block of the connections map stands at its segment's start, as wide as its progress.
    const blocks = await busy.evaluate(() => {
      const map = document.querySelector(".segmap").getBoundingClientRect();
      return [...document.querySelectorAll(".segmap .cmap-block")].map((b) => {
        const r = b.getBoundingClientRect();
        return { pos: getComputedStyle(b).position, left: (r.left - map.left) / map.width, width: r.width / map.width };
      });
    });
    check(blocks.length === 8 && blocks.every((b, i) => b.pos === "absolute" && Math.abs(b.left - i / 8) < 0.005 && b.width > 0 && b.width <= 0.125 + 0.005),
      `${theme}: the connections map draws each block at its segment's start and progress`);
    await shot(busy, `main-details-${theme}`);
    await busy.close();
  }

  // Rows progress from ticks and complete; pause and resume.
  const page = await open("busy");
  const row = page.locator(".row", { hasText: "debian-12.8.0" });
  await row.waitFor();
  const before = await row.locator(".meta .st").textContent();
  let after = before;
  await until(async () => (after = await row.locator(".meta .st").textContent()) !== before);
  check(before !== after, `ticks move the row (${before} → ${after})`);
  await row.getByRole("button", { name: "Stop" }).click();
  await row.locator(".st-paused").waitFor();
  check(true, "Stop pauses the row");
  await row.getByRole("button", { name: "Resume" }).click();
  await row.locator(".st-downloading").waitFor();
  check(true, "Resume starts it again");

  // Add from the dialog: the link is read, the row appears and completes.
  await page.keyboard.press("Control+n");
  await page.getByPlaceholder("Paste a link: file, video page or magnet").fill("http://127.0.0.1/files/sample-24m.bin");
  await page.getByText("Resumable, multi-connection").waitFor();
  await shot(page, "add-dialog-light");
  await page.getByRole("button", { name: "Download", exact: true }).click();
  const added = page.locator(".row", { hasText: "sample-24m.bin" });
  await added.waitFor();
  await added.locator(".st-completed").waitFor({ timeout: 15000 });
  check(true, "an added link downloads and completes");
  await page.getByText("Download complete").first().waitFor();
  check(true, "completion toast shows");

  // Search and filter.
  await page.keyboard.press("Control+f");
  await page.keyboard.type("PDF");
  check(await until(async () => (await page.locator(".row").count()) === 1), "search finds the pdf by its name in capitals");
  await page.getByPlaceholder("Search  (Ctrl+F)").fill("");
  await page.locator(".side .nav").filter({ has: page.locator(".nlabel", { hasText: /^Finished$/ }) }).click();
  const only_finished = async () => {
    const t = await page.locator(".row .st").allTextContents();
    return t.length > 0 && t.every((x) => x === "Completed" || x === "Seeding");
  };
  check(await until(only_finished), "finished filter keeps finished rows only");
  check((await page.locator(".toolbar h1").textContent()) === "Finished", "the heading names the filter");

  // The theme item of the View menu switches to dark.
  await page.getByRole("button", { name: "View" }).click();
  await page.getByRole("menuitem", { name: "Dark mode" }).click();
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  check(true, "View → Dark mode switches the palette");

  // A record that cannot be drawn brings up the error panel.
  await page.locator(".side .nav").filter({ has: page.locator(".nlabel", { hasText: /^All downloads$/ }) }).click();
  await page.evaluate(() => window.__velloranMock.emit("download:upsert", {
    id: "broken", kind: "http", fileName: { not: "text" }, title: "", url: "", status: "queued", total: 0, done: 0, speed: 0,
    segments: [], createdAt: Date.now(), queue: "main", category: "Other",
  }));
  await page.getByText("Something went wrong in the window").waitFor();
  await shot(page, "error-panel");
  check(await page.getByRole("button", { name: "Reload window" }).isVisible(), "error boundary shows its panel");
  await page.close();

  // The main window at its minimum width: the ribbon's labels stay on one line, so its icons
  // stand in one row, and everything fits beside the limiter; the window buttons' focus ring is
  // not cut by the window's top edge or the ribbon.
  const least = await open("busy");
  await least.setViewportSize({ width: 860, height: 560 });
  await least.locator(".row").first().waitFor();
  const ribbon = await least.evaluate(() => {
    const buttons = [...document.querySelectorAll(".ribbon .rb")];
    const tops = buttons.map((b) => Math.round(b.querySelector("svg").getBoundingClientRect().top));
    const limiter = document.querySelector(".limiter").getBoundingClientRect();
    return {
      one_line: buttons.every((b) => {
        // The lines the label's text takes (the label itself is one box of the button's column).
        const text = document.createRange();
        text.selectNodeContents(b.querySelector("span"));
        return new Set([...text.getClientRects()].map((r) => Math.round(r.top))).size === 1;
      }),
      aligned: tops.every((t) => t === tops[0]),
      fits: buttons.at(-1).getBoundingClientRect().right <= limiter.left && limiter.right <= window.innerWidth,
    };
  });
  check(ribbon.one_line, "at 860 px the ribbon's labels do not wrap");
  check(ribbon.aligned, "at 860 px the ribbon's icons stand in one row");
  check(ribbon.fits, "at 860 px the ribbon fits beside the limiter");
  await shot(least, "main-min-width");
  await least.locator(".winbtns button").first().focus();
  await least.keyboard.press("Tab");
  await least.keyboard.press("Shift+Tab");
  const ring = await least.evaluate(() => {
    const b = document.activeElement;
    const s = getComputedStyle(b);
    const reach = parseFloat(s.outlineWidth) + parseFloat(s.outlineOffset);
    const r = b.getBoundingClientRect();
    const bar = document.querySelector(".titlebar").getBoundingClientRect();
    return { inside: b.closest(".winbtns") !== null && s.outlineStyle !== "none" && r.top - reach >= bar.top && r.bottom + reach <= bar.bottom - 1 };
  });
  check(ring.inside, "a window button's focus ring stays inside the title bar");
  await least.close();

  // The style sheet: dialog width in a narrow window, reduced motion, transparent popup pages.
  const narrow = await open("busy");
  await narrow.setViewportSize({ width: 500, height: 700 });
  await narrow.locator(".row").first().waitFor();
  await narrow.keyboard.press("Control+n");
  await narrow.locator(".modal").waitFor();
  // The dialog grows in from a smaller scale: its width is read once it has come to rest.
  const modal_width = () => narrow.locator(".modal").evaluate((el) => el.getBoundingClientRect().width);
  await until(async () => Math.round(await modal_width()) === 452);
  const width = await modal_width();
  check(Math.round(width) === 452, `a dialog in a 500 px window is ${width.toFixed(0)} px wide`);
  await narrow.emulateMedia({ reducedMotion: "reduce" });
  const still = await narrow.evaluate(() => {
    const fill = document.querySelector(".bar .fill.active");
    return fill ? getComputedStyle(fill, "::after").animationName : "no running bar";
  });
  check(still === "none", `with reduced motion the running bars stand still (${still})`);
  await narrow.close();
  // Toasts that come while the settings are open stand over the dimmed page, clear of the dialog:
  // nowhere on the dialog, its title row and close button included, is a toast what a look or a
  // click meets, and the newest is wholly shown on top of the backdrop. At the main window's default size and
  // at its minimum size.
  for (const [w, h] of [[1120, 720], [860, 560]]) {
    const layered = await open("empty");
    await layered.setViewportSize({ width: w, height: h });
    await layered.getByText("No downloads yet").waitFor();
    await layered.getByRole("button", { name: "Options" }).click();
    await layered.locator(".modal").waitFor();
    await layered.evaluate(() => {
      for (let i = 1; i <= 4; i++) window.__velloranMock.emit("download:completed", { id: `t${i}`, title: `finished-file-${i}.iso` });
    });
    await until(async () => (await layered.locator(".toast").count()) === 4);
    // The dialog and the toasts come to rest: what is read is where they stand then.
    const seen = await toasts_by_dialog(layered);
    await shot(layered, `toasts-over-settings-${w}`);
    check(seen.over.length === 0, `at ${w}×${h} no toast is drawn over the settings dialog (${seen.over.length} points, from ${seen.over[0]})`);
    check(seen.shown, `at ${w}×${h} the newest toast is wholly shown above the dialog, over its backdrop (${seen.box})`);
    await layered.close();
  }

  // Completion toasts stacked at the foot of the window leave every row's buttons to be seen and
  // pressed: the list gives them the room they take.
  const stacked = await open("busy");
  await stacked.setViewportSize({ width: 1120, height: 720 });
  await stacked.locator(".row").first().waitFor();
  await stacked.evaluate(() => {
    for (let i = 1; i <= 4; i++) window.__velloranMock.emit("download:completed", { id: `s${i}`, title: `finished-file-${i}.iso` });
  });
  await until(async () => (await stacked.locator(".toast").count()) === 4);
  // Every button of every row in the list's view is what a click at its middle meets, once the
  // toasts and the list have come to rest.
  const covered_buttons = () => stacked.evaluate(() => {
    const list = document.querySelector(".list").getBoundingClientRect();
    const out = [];
    for (const b of document.querySelectorAll(".list .row button")) {
      const r = b.getBoundingClientRect();
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      if (r.width === 0 || y < list.top || y > list.bottom) continue;
      const hit = document.elementFromPoint(x, y);
      if (!b.contains(hit)) out.push(`${b.getAttribute("title") ?? b.textContent} at ${Math.round(x)},${Math.round(y)} under ${hit?.closest(".toast") ? "a toast" : hit?.className}`);
    }
    return out;
  });
  let hidden_buttons = await covered_buttons();
  await until(async () => (hidden_buttons = await covered_buttons()).length === 0);
  await shot(stacked, "toasts-over-rows");
  check(hidden_buttons.length === 0, `four completion toasts cover none of the rows' buttons (${hidden_buttons.slice(0, 3).join("; ")})`);
  await stacked.close();

  // The confirm popup's progress line stays on its card however long its figures are.
  const confirm = await browser.newPage();
  await confirm.setViewportSize({ width: 396, height: 400 });
  await confirm.goto(`${base}#confirm?id=s1`);
  await confirm.getByRole("button", { name: "Start" }).click();
  await confirm.getByRole("button", { name: "Pause" }).waitFor();
  // The stand-in's own ticks carry the figures from now on.
  await confirm.evaluate(() => {
    const GiB = 2 ** 30;
    Object.assign(window.__velloranMock.rows[0], { done: 1000.5 * GiB, total: 1024 * GiB, speed: 123.4 * 2 ** 20, connections: 16 });
  });
  const line_off_card = () => confirm.evaluate(() => {
    const card = document.querySelector(".pv").getBoundingClientRect();
    const line = document.querySelector(".pv-line");
    if (!line?.textContent?.includes("16 conn")) return ["not drawn yet"];
    return [...line.children].filter((c) => {
      const r = c.getBoundingClientRect();
      return r.width > 0 && (r.left < card.left - 0.5 || r.right > card.right + 0.5);
    }).map((c) => c.textContent);
  });
  let off_card = await line_off_card();
  await until(async () => (off_card = await line_off_card()).length === 0);
  await shot(confirm, "confirm-progress-long");
  check(off_card.length === 0, `the confirm popup's progress line stays on its card (${off_card.join(", ")})`);
  await confirm.close();

  const popup = await browser.newPage();
  await popup.goto(`${base}#widget`);
  await popup.waitForFunction(() => document.documentElement.dataset.view === "widget");
  const bg = await popup.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundColor, document.documentElement.dataset.view]);
  check(bg[0] === "rgba(0, 0, 0, 0)" && bg[1] === "rgba(0, 0, 0, 0)" && bg[2] === "widget", `the widget page is transparent (${bg.join(", ")})`);
  await popup.close();

  // The production build over HTTP, against a stand-in host that checks the token.
  const host = await start_stand_in_host(join(root, "dist-smoke"), "e2e-token");
  try {
    const hp = await browser.newPage();
    await hp.addInitScript((token) => {
      window.__velloranTestHost = { token };
    }, "e2e-token");
    await hp.goto(`${host.base}/`);
    const hrow = hp.locator(".row", { hasText: "host-file.iso" });
    await hrow.waitFor();
    check(true, "production build draws the host's list over HTTP");
    await until(() => host.calls.some(([c]) => c === "get_settings"));
    await new Promise((r) => setTimeout(r, 500));
    host.emit("downloads:tick", [{ id: "h1", status: "downloading", done: 500, total: 1000, speed: 50, eta: 10, connections: 2, peers: null, uploadSpeed: null }]);
    check(await until(async () => (await hrow.locator(".st").textContent()) === "Downloading 50%"), "a tick from the event stream moves the row");
    await hrow.getByRole("button", { name: "Stop" }).click();
    check(await until(async () => (await hrow.locator(".st").textContent()) === "Paused"), "Stop posts pause and the upsert from the stream shows it");
    check(host.calls.some(([c, a]) => c === "pause" && a.id === "h1"), "pause was sent with its id");
    await hp.close();
  } finally {
    host.close();
  }

  // 10,000 downloads: first draw, and a tick of 16 running rows.
  const big = await browser.newPage();
  await big.addInitScript(() => {
    window.__velloranMockScenario = "many10000";
    new MutationObserver(() => {
      if (!window.__firstRow && document.querySelector(".row")) window.__firstRow = performance.now();
    }).observe(document, { subtree: true, childList: true });
  });
  await big.goto(base);
  await big.locator(".row").first().waitFor();
  await big.waitForTimeout(300);
  const draw = await big.evaluate(() => {
    const mark = (n) => performance.getEntriesByName(n)[0]?.startTime ?? 0;
    return { start: mark("velloran:start"), list: mark("velloran:list"), row: window.__firstRow ?? 0 };
  });
  const view_ms = draw.row - draw.list;
  console.log(`     10,000 rows: page script start → rows drawn ${(draw.row - draw.start).toFixed(0)} ms (includes the mock building its list), list in hand → rows drawn ${view_ms.toFixed(0)} ms`);
  check_perf(view_ms <= 500, `10,000 rows: the main view first draws in ${view_ms.toFixed(0)} ms once the list arrives`);

  // A tick of 16 running rows: time from the event to the rows showing it, without waiting
  // for the next frame.
  const tick_ms = await big.evaluate(async () => {
    const channel = new MessageChannel();
    const yield_task = () => new Promise((r) => { channel.port1.onmessage = () => r(); channel.port2.postMessage(0); });
    const row0 = () => document.querySelector('.row[data-id="m0"] .meta')?.textContent ?? "";
    const times = [];
    for (let n = 0; n < 20; n++) {
      const done = 5000 + n * 1024;
      const items = Array.from({ length: 16 }, (_, i) => ({ id: `m${i}`, status: "downloading", done: done * (i + 1), total: (i + 1) * 1048576, speed: 100000 + n, eta: 5, connections: 4, peers: null, uploadSpeed: null }));
      const before = row0();
      const t0 = performance.now();
      window.__velloranMock.emit("downloads:tick", items);
      while (row0() === before && performance.now() - t0 < 1000) await yield_task();
      times.push(performance.now() - t0);
      await new Promise((r) => setTimeout(r, 30));
    }
    times.sort((a, b) => a - b);
    return { median: times[Math.floor(times.length / 2)], worst: times[times.length - 1] };
  });
  check_perf(tick_ms.median <= 16, `tick of 16 running rows among 10,000 handled in ${tick_ms.median.toFixed(1)} ms (median; worst ${tick_ms.worst.toFixed(1)} ms)`);

  // Scrolling the long list.
  const scroll = await scroll_frames(big);
  console.log(`     scrolling 90 frames: ${scroll.long} over 33 ms, median frame ${scroll.median.toFixed(1)} ms, ${scroll.rows} rows in the page`);
  // Home and End from the keyboard reach the list's ends, not the ends of the rows drawn.
  await big.evaluate(() => { document.querySelector(".list").scrollTop = 0; });
  await big.locator(".row").first().focus();
  await big.keyboard.press("End");
  // The list scrolls to the row and draws it before the row takes the focus.
  const at_end = await until(() => big.evaluate(() => {
    const list = document.querySelector(".list");
    const rows = [...list.querySelectorAll(":scope > .row")];
    return document.activeElement === rows.at(-1) && list.scrollTop + list.clientHeight >= list.scrollHeight - 2;
  }));
  await big.keyboard.press("Home");
  const at_start = await until(() => big.evaluate(() => {
    const list = document.querySelector(".list");
    return document.activeElement === list.querySelector(":scope > .row") && list.scrollTop === 0;
  }));
  check(at_end && at_start, "10,000 rows: End focuses the list's last row at the bottom, Home its first at the top");
  await big.close();
} catch (e) {
  console.error(e);
  failures.push(String(e));
} finally {
  await browser?.close();
  site?.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(failures.length ? `${failures.length} check(s) failed` : "smoke run passed");
process.exit(failures.length ? 1 : 0);
