// The built page in Debian's Chromium against the real program behind velloran-testhost, with
// nginx on loopback as the file server. Adds links through the add dialog and follows them to
// the end, pauses and resumes, searches and filters, shows the error panel, switches themes,
// and writes screenshots of the main view into test-artifacts/.
//
//   node e2e/testhost.mjs [path/to/velloran-testhost]
import { createHash, randomBytes, randomUUID } from "node:crypto";
import { createReadStream, mkdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import os from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { Run, until } from "./harness.mjs";
import { note_percentages, scroll_frames } from "./measure.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const repo = join(root, "..");
const hostbin = process.argv[2] ?? join(repo, "build/release/bin/velloran-testhost");
const out = join(root, "test-artifacts");
mkdirSync(out, { recursive: true });
if (!existsSync(join(root, "dist/index.html"))) {
  console.error("build the page first (npm run build)");
  process.exit(1);
}

const run = new Run("velloran-ui-e2e-");
const check = (ok, what) => run.check(ok, what);
const sha256 = (path) =>
  new Promise((resolve, reject) => {
    const h = createHash("sha256");
    createReadStream(path).on("data", (d) => h.update(d)).on("end", () => resolve(h.digest("hex"))).on("error", reject);
  });
// nginx serves the files slowly enough for the rows to show progress between ticks.
const www = join(run.tmp, "www");
mkdirSync(www);
const write_random = (path, mib) => {
  const chunk = randomBytes(1024 * 1024);
  const parts = [];
  for (let i = 0; i < mib; i++) {
    chunk[0] = i;
    parts.push(Buffer.from(chunk));
  }
  writeFileSync(path, Buffer.concat(parts));
};
write_random(join(www, "velloran-sample-32m.bin"), 32);
mkdirSync(join(www, "slow"));
write_random(join(www, "slow", "held-back-48m.bin"), 48);

// The held-back file comes at 32 KiB/s a connection, minutes in all: it is to be running still
// when it is stopped and again when it is stopped for the filters, after pictures that took the
// whole of the 48 s it lasted at 128 KiB/s on a loaded machine.
const start_nginx = () =>
  run.nginx(www, "types { application/octet-stream bin; }", "limit_rate 512k; location /slow/ { limit_rate 32k; }");

// 10,000 downloads in the real program: the main view's first draw, and how long the page takes
// from a tick arriving on the event stream to the rows showing it. Figures depend on the
// machine; they are printed, and only fail the run with VELLORAN_UI_PERF=strict.
async function measure(host, files, token) {
  const strict = process.env.VELLORAN_UI_PERF === "strict";
  const perf = (ok, what) => (ok || strict ? check(ok, what) : console.log(`slow ${what} (load ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores)`));
  // Adding 10,000 links one by one through the host takes minutes, so a second host starts on
  // a downloads file of 10,000 paused records made from one the first host wrote.
  const template = JSON.parse(readFileSync(join(host.data, "Velloran", "downloads.json"), "utf8"))
    .find((d) => d.fileName.startsWith("held-back"));
  const now = Date.now();
  host = await run.testhost(hostbin, join(root, "dist"), { name: "many", token, seed: (downloads) => Array.from({ length: 10000 }, (_, i) => ({
    ...template, id: randomUUID(), url: `${files}/slow/held-back-48m.bin?n=${i}`, fileName: `held-back-${i}.bin`,
    title: `held-back-${i}.bin`, dir: downloads, status: "paused", done: 0, total: 0, segments: [], speed: 0,
    connections: 0, createdAt: now - i * 1000, priority: now - i * 1000, finishedAt: null, error: null,
  })) });

  const t0 = performance.now();
  const listed = await fetch(`${host.base}/invoke/list_downloads`, { method: "POST", headers: { "X-Velloran-Token": token }, body: "{}" });
  const bytes = (await listed.arrayBuffer()).byteLength;
  console.log(`     list_downloads of 10,000 from the host: ${(performance.now() - t0).toFixed(0)} ms, ${(bytes / 1048576).toFixed(1)} MiB`);

  const big = await browser.newPage();
  await big.addInitScript(() => {
    new MutationObserver(() => {
      if (!window.__firstRow && document.querySelector(".row")) window.__firstRow = performance.now();
    }).observe(document, { subtree: true, childList: true });
    // Stamp the moment a tick arrives from the event stream.
    const read = ReadableStreamDefaultReader.prototype.read;
    const decoder = new TextDecoder();
    ReadableStreamDefaultReader.prototype.read = async function (...a) {
      const r = await read.apply(this, a);
      if (r.value && decoder.decode(r.value).includes("event: downloads:tick")) window.__tickAt = performance.now();
      return r;
    };
  });
  await big.goto(`${host.base}/?window=main`);
  await big.locator(".row").first().waitFor({ timeout: 30000 });
  await big.waitForTimeout(300);
  const draw = await big.evaluate(() => {
    const mark = (n) => performance.getEntriesByName(n)[0]?.startTime ?? 0;
    return { start: mark("velloran:start"), list: mark("velloran:list"), row: window.__firstRow ?? 0, rows: document.querySelectorAll(".row").length };
  });
  const view_ms = draw.row - draw.list;
  console.log(`     10,000 rows from the host: page start → rows drawn ${(draw.row - draw.start).toFixed(0)} ms (includes fetching the list), list in hand → rows drawn ${view_ms.toFixed(0)} ms, ${draw.rows} rows in the page`);
  perf(view_ms <= 500, `10,000 rows: the main view first draws in ${view_ms.toFixed(0)} ms once the list arrives`);

  // Let 16 run at once, and start the first 16 rows on screen.
  const settings = await host.invoke("get_settings");
  await host.invoke("set_settings", { settings: { ...settings, maxParallel: 16 } });
  const ids = (await host.invoke("list_downloads")).sort((a, b) => b.createdAt - a.createdAt).slice(0, 16).map((d) => d.id);
  for (const id of ids) await host.invoke("resume", { id });
  await big.waitForTimeout(1500);
  const ticks = await big.evaluate(async () => {
    const list = document.querySelector(".list");
    const times = [];
    const observer = new MutationObserver(() => {
      if (window.__tickAt) {
        times.push(performance.now() - window.__tickAt);
        window.__tickAt = 0;
      }
    });
    observer.observe(list, { subtree: true, childList: true, characterData: true, attributes: true });
    await new Promise((r) => setTimeout(r, 4000));
    observer.disconnect();
    times.sort((a, b) => a - b);
    return { n: times.length, median: times[Math.floor(times.length / 2)] ?? NaN, worst: times[times.length - 1] ?? NaN };
  });
  ticks.running = (await host.invoke("list_downloads")).filter((d) => d.status === "downloading").length;
  perf(ticks.n > 0 && ticks.median <= 16, `tick with ${ticks.running} running rows among 10,000 handled in ${ticks.median.toFixed(1)} ms (median of ${ticks.n}; worst ${ticks.worst.toFixed(1)} ms)`);

  const scroll = await scroll_frames(big);
  console.log(`     scrolling 90 frames while ticks arrive: ${scroll.long} over 33 ms, median frame ${scroll.median.toFixed(1)} ms`);
  await big.close();
}

let browser;
try {
  const files = await start_nginx();
  const token = randomBytes(18).toString("hex");
  const host = await run.testhost(hostbin, join(root, "dist"), { name: "first", token });
  browser = await run.browser(token, { colorScheme: "light" });
  const open = async () => {
    const page = await browser.newPage();
    page.on("pageerror", (e) => console.log(`page error: ${e.message}`));
    await page.goto(`${host.base}/?window=main`);
    return page;
  };
  const shot = async (page, name) => {
    await page.waitForTimeout(450);
    await page.screenshot({ path: join(out, `host-${name}.png`) });
  };
  const set_theme = async (page, theme) => {
    await page.getByRole("button", { name: "View" }).click();
    await page.getByRole("menuitem", { name: theme === "dark" ? "Dark mode" : "Light mode" }).click();
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
  };
  const add_link = async (page, url) => {
    await page.keyboard.press("Control+n");
    await page.getByPlaceholder("Paste a link: file, video page or magnet").fill(url);
    await page.getByText("Resumable, multi-connection").waitFor({ timeout: 10000 });
    await page.getByRole("button", { name: "Download", exact: true }).click();
    await page.locator(".modal").waitFor({ state: "detached", timeout: 5000 }).catch(() => undefined);
  };
  const percent = (text) => Number(/([\d.]+)%/.exec(text ?? "")?.[1] ?? NaN);

  const page = await open();
  await page.getByText("No downloads yet").waitFor();
  check(true, "the page loads from the test host and lists no downloads");
  await shot(page, "main-empty-light");
  await set_theme(page, "dark");
  check(true, "View → Dark mode switches the palette");
  await shot(page, "main-empty-dark");
  await set_theme(page, "light");
  check(true, "View → Light mode switches back");

  // A slow download first, to pause and resume later, then the one that runs to the end.
  await add_link(page, `${files}/slow/held-back-48m.bin`);
  const slow = page.locator(".row", { hasText: "held-back-48m.bin" });
  await slow.waitFor();
  // The percentages the row shows, every one of them, noted in the page from the moment it is
  // listed: the download runs to its end in a few seconds, while the pictures below may take
  // longer than that on a loaded machine.
  const sample_seen = await note_percentages(page, "velloran-sample-32m.bin");
  await add_link(page, `${files}/velloran-sample-32m.bin`);
  const row = page.locator(".row", { hasText: "velloran-sample-32m.bin" });
  await row.waitFor();
  check(true, "links added through the add dialog show up as rows");

  // Pictures of the busy list first, while both still run. The details are the slow one's: it
  // runs on for the whole of this part, where the other may end while the pictures are taken.
  await row.locator(".st-downloading").waitFor({ timeout: 10000 });
  await shot(page, "main-busy-light");
  await set_theme(page, "dark");
  await shot(page, "main-busy-dark");
  await slow.locator(".st-downloading").waitFor({ timeout: 10000 });
  await slow.click();
  await page.locator(".details").waitFor();
  // The map follows the connections while they run, not one block until the next pause.
  const blocks = () => page.locator(".details .segmap .cmap-block").count();
  const mapped = await until(async () => (await blocks()) > 1, 5000);
  check(mapped, `details: the connections map shows a block for each running connection${mapped ? "" :
    ` (${await blocks()} blocks; ${await slow.locator(".meta").textContent()})`}`);
  await shot(page, "main-details-dark");
  await set_theme(page, "light");
  await shot(page, "main-details-light");
  await page.keyboard.press("Escape");

  await row.locator(".st-completed").waitFor({ timeout: 60000 });
  const seen = new Set(await sample_seen.read());
  check(seen.size >= 3, `the row moves with the ticks (${[...seen].join("% → ")}%)`);
  const want = await sha256(join(www, "velloran-sample-32m.bin"));
  const record = (await host.invoke("list_downloads")).find((d) => d.fileName === "velloran-sample-32m.bin");
  const got = record ? await sha256(join(record.dir, record.fileName)).catch(() => "missing") : "not listed";
  check(got === want, `the downloaded file is the served one (sha-256 ${got.slice(0, 12)}…)`);

  // Pause and resume the slow one mid-way.
  await slow.getByRole("button", { name: "Stop" }).click();
  await slow.locator(".st-paused").waitFor({ timeout: 10000 });
  check(true, "Stop pauses the running download");
  const paused_at = await slow.locator(".meta .st").textContent();
  await slow.getByRole("button", { name: "Resume" }).click();
  await slow.locator(".st-downloading").waitFor({ timeout: 10000 });
  const before = percent(await slow.locator(".meta .st").textContent());
  const moved = await until(async () => percent(await slow.locator(".meta .st").textContent()) > before, 15000);
  check(moved, `Resume carries on (${paused_at}; then past ${before}%)`);
  // Stopped again for the filters: running on, it may reach its end meanwhile on a slow machine,
  // and the Finished filter would rightly list it too.
  await slow.getByRole("button", { name: "Stop" }).click();
  await slow.locator(".st-paused").waitFor({ timeout: 10000 });

  // Search and filter.
  await page.keyboard.press("Control+f");
  await page.keyboard.type("HELD-BACK");
  check(await until(async () => (await page.locator(".row").count()) === 1), "search finds a row by its name in capitals");
  await page.getByPlaceholder("Search  (Ctrl+F)").fill("");
  await page.locator(".side .nav").filter({ has: page.locator(".nlabel", { hasText: /^Finished$/ }) }).click();
  const only_finished = async () => {
    const t = await page.locator(".row .st").allTextContents();
    return t.length === 1 && t[0] === "Completed";
  };
  check(await until(only_finished), "the Finished filter keeps the completed row only");
  await page.locator(".side .nav").filter({ has: page.locator(".nlabel", { hasText: /^All downloads$/ }) }).click();
  check(await until(async () => (await page.locator(".row").count()) === 2), "All downloads shows both again");
  await page.close();

  // A record the page cannot draw brings up the error panel: the host's real list, with one
  // broken record slipped in on its way to the page.
  const broken = await browser.newPage();
  await broken.route("**/invoke/list_downloads*", async (route) => {
    const response = await route.fetch();
    const list = await response.json();
    list.push({ ...list[0], id: "broken", fileName: { not: "text" } });
    await route.fulfill({ response, json: list });
  });
  await broken.goto(`${host.base}/?window=main`);
  await broken.getByText("Something went wrong in the window").waitFor({ timeout: 10000 });
  check(await broken.getByRole("button", { name: "Reload window" }).isVisible(), "the error boundary shows its panel");
  await shot(broken, "error-panel");
  await broken.close();

  await measure(host, files, token);
} catch (e) {
  console.error(e);
  run.failures.push(String(e));
}
await run.finish(browser, `test host run (load ${os.loadavg()[0].toFixed(1)})`);
