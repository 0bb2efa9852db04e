// Torrents in the add dialog and the list: the built page in Debian's Chromium against the real
// program behind velloran-testhost, with velloran-test-seeder seeding on loopback and nginx
// serving its .torrent file. A magnet link pasted into the add dialog lists the torrent's
// files; one is left out and the rest is fetched, the row showing its progress to the end; the
// .torrent link lists the same files. Screenshots go to test-artifacts/.
//
//   node e2e/torrent.mjs [path/to/velloran-testhost] [path/to/velloran-test-seeder]
import { createHash } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Run, first_line } from "./harness.mjs";
import { note_percentages } from "./measure.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const repo = join(root, "..");
const hostbin = process.argv[2] ?? join(repo, "build/release/bin/velloran-testhost");
const seederbin = process.argv[3] ?? join(dirname(hostbin), "velloran-test-seeder");
const out = join(root, "test-artifacts");
mkdirSync(out, { recursive: true });
if (!existsSync(join(root, "dist/index.html"))) {
  console.error("build the page first (npm run build)");
  process.exit(1);
}

const run = new Run("velloran-ui-torrent-");
const check = run.check.bind(run);
const sha256 = (path) => createHash("sha256").update(readFileSync(path)).digest("hex");
const files = { "alpha.bin": 3 * 1048576, "notes/readme.txt": 300000, "beta.bin": 2 * 1048576 };
const left_out = "beta.bin";

let browser;
try {
  const seeder = run.start_child(seederbin, ["--dir", join(run.tmp, "seed"), "--name", "sample set",
    ...Object.entries(files).flatMap(([name, size]) => ["--file", `${name}:${size}`])], process.env, "pipe");
  const [line] = await first_line(seeder, /^\{.*"magnet".*\}$/, "the seeder", 60000);
  const seed = JSON.parse(line);
  const www = join(run.tmp, "www");
  mkdirSync(www);
  copyFileSync(seed.torrent, join(www, "sample.torrent"));
  const site = await run.nginx(www, "types { application/x-bittorrent torrent; }");

  const host = await run.testhost(hostbin, join(root, "dist"));
  // 1 MiB/s for the torrent's peers too, so the row has time to show its progress.
  const settings = await host.invoke("get_settings");
  await host.invoke("set_settings", { settings: { ...settings, speedLimitKbps: 1024 } });

  browser = await run.browser(host.token, { colorScheme: "light" });
  const page = await browser.newPage();
  page.on("pageerror", (e) => console.log(`page error: ${e.message}`));
  await page.goto(`${host.base}/?window=main`);
  const shot = async (name) => {
    await page.waitForTimeout(450);
    await page.screenshot({ path: join(out, `torrent-${name}.png`) });
  };
  const set_theme = async (theme) => {
    await page.getByRole("button", { name: "View" }).click();
    await page.getByRole("menuitem", { name: theme === "dark" ? "Dark mode" : "Light mode" }).click();
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
  };
  const listed = async () => (await page.locator(".checklist .check .cname").allTextContents()).sort();
  const link = page.getByPlaceholder("Paste a link: file, video page or magnet");

  // The magnet: its metadata comes from the seeder, and the dialog lists the files. The shortcut
  // only works once the main view is up.
  await page.getByRole("button", { name: "Tasks" }).waitFor({ timeout: 30000 });
  await page.keyboard.press("Control+n");
  await link.fill(seed.magnet);
  await page.locator(".checklist .check").first().waitFor({ timeout: 60000 });
  check(JSON.stringify(await listed()) === JSON.stringify(Object.keys(files).sort()),
    `the magnet's files are listed (${(await listed()).join(", ")})`);
  check((await page.locator(".ptitle").textContent()) === "sample set", "the torrent's name heads the preview");
  const skipped = page.locator(".checklist .check", { hasText: left_out });
  await skipped.click();
  check((await skipped.getAttribute("aria-selected")) === "false", `${left_out} is left out`);
  await shot("add-light");
  // The row follows the transfer to its end. Its percentages, every one of them, are noted in
  // the page from the moment it is listed: the transfer takes a few seconds, which a loaded
  // machine may spend before the test looks at the row.
  const torrent_seen = await note_percentages(page, "sample set");
  await page.getByRole("button", { name: "Download", exact: true }).click();
  await page.locator(".modal").waitFor({ state: "detached", timeout: 5000 }).catch(() => undefined);

  const row = page.locator(".row", { hasText: "sample set" });
  await row.waitFor({ timeout: 10000 });
  // The picture while it runs, if the machine is quick enough to take it then.
  await row.locator(".st-downloading").waitFor({ timeout: 10000 }).catch(() => undefined);
  await shot("list-downloading-light");
  await row.locator(".st-completed, .st-seeding").waitFor({ timeout: 60000 });
  const seen = await torrent_seen.read();
  check(seen.some((p) => p > 0 && p < 100), `the row shows the torrent's progress (${seen.join("% → ")}%)`);
  check(true, "the torrent comes to its end in the list");
  await set_theme("dark");
  await shot("list-done-dark");
  await set_theme("light");
  await shot("list-done-light");

  // On disk: the chosen files with the seeder's bytes, and nothing of the one left out.
  const record = (await host.invoke("list_downloads")).find((d) => d.infoHash === seed.info_hash);
  check(Boolean(record), "the record carries the torrent's info hash");
  if (record) {
    // The torrent's files lie once under its name, in the record's folder.
    const folder = join(record.dir, record.fileName);
    for (const f of seed.files) {
      const path = join(folder, f.path);
      if (f.path === left_out) check(!existsSync(path), `${f.path} was not fetched`);
      else check(existsSync(path) && sha256(path) === f.sha256, `${f.path} has the seeder's bytes`);
    }
  }

  // The .torrent link lists the same files.
  await page.keyboard.press("Control+n");
  await link.fill(`${site}/sample.torrent`);
  await page.locator(".checklist .check").first().waitFor({ timeout: 30000 });
  check(JSON.stringify(await listed()) === JSON.stringify(Object.keys(files).sort()), "the .torrent link lists the same files");
  await page.keyboard.press("Escape");
  seeder.stdin.end();
} catch (e) {
  console.error(e);
  run.failures.push(String(e));
} finally {
  await run.finish(browser, "torrent page run");
}
