// The shipped browser extension (extension/dist/chrome) in Debian's Chromium against the real
// program: velloran-testhost with its bridge, reached through the program file in host mode, and
// a site on loopback that serves its files only to callers that bring the page's cookie and
// referrer. Checked: a listed file type is taken over (the program's copy is byte-identical, the
// browser's download is gone); an unlisted type and an excluded site stay with the browser; the
// context menu's handler and the video button's probe → add reach the program; with the program
// stopped the browser's download runs to its end.
//
//   node e2e/extension.mjs [velloran-testhost] [velloran]
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { capture_settings, extension_site, finished as ended, sha } from "./extension-site.mjs";
import { Run, until } from "./harness.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const repo = join(root, "..");
const hostbin = process.argv[2] ?? join(repo, "build/release/bin/velloran-testhost");
const program = process.argv[3] ?? join(repo, "build/release/src/app/velloran");
const built = join(repo, "extension/dist/chrome");
if (!existsSync(join(built, "manifest.json"))) {
  console.error("build the extension first (cd ui && npm run extension)");
  process.exit(1);
}

const run = new Run("velloran-extension-");
const check = run.check.bind(run);

// Chromium's id of an unpacked extension follows from the key in its manifest.
const manifest = JSON.parse(readFileSync(join(built, "manifest.json"), "utf8"));
const id = [...createHash("sha256").update(Buffer.from(manifest.key, "base64")).digest("hex").slice(0, 32)]
  .map((h) => String.fromCharCode(97 + parseInt(h, 16)))
  .join("");

// ---- the run -----------------------------------------------------------------------------------

let browser;
let site;
try {
  site = await extension_site(run.tmp);
  const { base, page_url, files, www } = site;
  const video = ["yt-dlp", "ffmpeg"].every((t) => {
    try {
      execFileSync("sh", ["-c", `command -v ${t}`]);
      return true;
    } catch {
      return false;
    }
  });
  if (video) {
    execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2",
      "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
      "yuv420p", "-c:a", "aac", "-shortest", join(www, "clip.mp4")]);
    writeFileSync(join(www, "video.html"),
      '<!doctype html><title>A clip</title><body style="margin:0"><video src="clip.mp4" width="640" height="360"></video>');
  }

  const host = await run.testhost(hostbin, join(root, "dist"), { bridge: true });
  await capture_settings(host);
  const list = () => host.invoke("list_downloads");
  const finished = (match, timeout) => ended(host, match, timeout);

  // A browser of its own: its profile names the program file as the messaging host, and the
  // host finds the test host's bridge through the same data folder.
  const home = join(run.tmp, "browser-home");
  const profile = join(run.tmp, "chromium");
  const extension = join(run.tmp, "extension");
  mkdirSync(join(home, "Downloads"), { recursive: true });
  mkdirSync(join(profile, "NativeMessagingHosts"), { recursive: true });
  cpSync(built, extension, { recursive: true });
  writeFileSync(join(profile, "NativeMessagingHosts", "com.velloran.host.json"), JSON.stringify({
    name: "com.velloran.host", description: "Velloran browser integration", path: program, type: "stdio",
    allowed_origins: [`chrome-extension://${id}/`],
  }));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    acceptDownloads: false,
    ignoreDefaultArgs: ["--disable-extensions"],
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--disable-features=DisableLoadExtensionCommandLineSwitch",
      `--disable-extensions-except=${extension}`, `--load-extension=${extension}`],
    // No display: a program the host starts cannot open one and leaves again.
    env: { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, ".config"), XDG_DATA_HOME: host.env.XDG_DATA_HOME },
  });
  const worker = browser.serviceWorkers()[0] ?? (await browser.waitForEvent("serviceworker", { timeout: 20000 }));
  check(worker.url().startsWith(`chrome-extension://${id}/`), `the extension runs under its fixed id ${id}`);
  const page = await browser.newPage();
  // The browser saves its downloads as it would for a user (the driver would divert them).
  await (await browser.newCDPSession(page)).send("Browser.setDownloadBehavior", { behavior: "default" });
  const browser_downloads = () => worker.evaluate(() => chrome.downloads.search({}));
  const saved_by_browser = async (name, timeout) =>
    until(async () => (await browser_downloads()).find((d) => d.filename.endsWith(`/${name}`) && d.state === "complete"), timeout);

  // A listed type is taken over: the program fetches it with the page's cookie and referrer.
  await page.goto(page_url);
  await page.click("#zip");
  const zip = await finished((d) => d.url.endsWith("/files/archive.zip"), 60000);
  check(zip?.status === "completed", `the program took over archive.zip (${zip?.status} ${zip?.error ?? ""})`);
  if (zip?.status === "completed") {
    check(sha(readFileSync(join(zip.dir, zip.fileName))) === sha(files["archive.zip"]), "the program's copy is byte-identical");
  }
  check(zip?.fileName === "archive.zip", `the program kept the browser's file name (${zip?.fileName})`);
  check(!(await browser_downloads()).some((d) => d.url.endsWith("/archive.zip")), "the browser's own download is gone");
  check(!readdirSync(join(home, "Downloads")).some((f) => f.startsWith("archive")), "the browser saved nothing of it");

  // An unlisted type and an excluded site stay with the browser.
  await page.click("#txt");
  await page.click("#excluded");
  for (const name of ["notes.txt", "excluded.zip"]) {
    const item = await saved_by_browser(name, 30000);
    check(!!item && sha(readFileSync(item.filename)) === sha(files[name]), `${name} stays with the browser`);
    check(!(await list()).some((d) => d.url.endsWith(`/${name}`)), `${name} was not handed to the program`);
  }

  // "Download with Velloran": the menu's handler with what the browser passes for a link.
  const menu_url = `${base}/files/menu.bin`;
  const reply = await worker.evaluate(([linkUrl, pageUrl]) => globalThis.velloran.downloadWithVelloran({ linkUrl, pageUrl }),
    [menu_url, page_url]);
  check(reply?.ok === true, `the menu's add is answered ok (${JSON.stringify(reply)})`);
  const menu = await finished((d) => d.url === menu_url, 60000);
  check(menu?.status === "completed" && sha(readFileSync(join(menu.dir, menu.fileName))) === sha(files["menu.bin"]),
    `the menu's link downloads with the page's cookie (${menu?.status} ${menu?.error ?? ""})`);

  // The Download button over a video: its formats come from the program's probe, the chosen one
  // is added as a video download.
  if (video) {
    await page.goto(`${base}/video.html`);
    await page.mouse.move(320, 180);
    await page.mouse.move(330, 190);
    const button = page.locator("velloran-video-button button.dl");
    await button.waitFor({ state: "visible", timeout: 10000 });
    await button.click();
    const format = page.locator("velloran-video-button button.fmt").first();
    await format.waitFor({ timeout: 60000 }).catch(async (e) => {
      throw new Error(`no formats: ${await page.locator("velloran-video-button .panel").textContent()}`, { cause: e });
    });
    const label = (await format.textContent()) ?? "";
    await format.click();
    await page.locator("velloran-video-button .note", { hasText: "Sent to Velloran" }).waitFor({ timeout: 20000 });
    const media = await finished((d) => d.kind === "media" && d.pageUrl === `${base}/video.html`, 90000);
    check(media?.status === "completed", `the video button's choice "${label}" downloads (${media?.status} ${media?.error ?? ""})`);
  } else {
    console.log("skip the video button: yt-dlp or ffmpeg missing");
  }

  // The toolbar button's popup brings the program forward and closes itself.
  const focusing = await browser.newPage();
  const closed = focusing.waitForEvent("close", { timeout: 15000 }).then(() => true, () => false);
  await focusing.goto(`chrome-extension://${id}/popup.html`);
  check(await closed, "the toolbar popup asks the program to come forward and closes");

  // With the program gone, the browser keeps its download and finishes it.
  host.child.kill("SIGTERM");
  await until(() => host.child.exitCode !== null || host.child.signalCode !== null, 15000);
  await page.goto(page_url);
  await page.click("#late");
  // Meanwhile the toolbar button's popup says so, with how to start it.
  const popup = await browser.newPage();
  await popup.goto(`chrome-extension://${id}/popup.html`);
  const late = await saved_by_browser("late.zip", 60000);
  check(!!late && sha(readFileSync(late.filename)) === sha(files["late.zip"]), "with the program stopped the browser's download completes");
  const said = await popup.locator("h1", { hasText: "Velloran is not running" }).waitFor({ timeout: 30000 }).then(() => true, () => false);
  check(said && (await popup.textContent("body")).includes("applications menu"), "the toolbar popup says the program is not running and how to start it");
} catch (e) {
  console.error(e);
  run.failures.push(String(e));
} finally {
  site?.close();
  await run.finish(browser, "browser extension run");
}
