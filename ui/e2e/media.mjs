// Video pages in the add dialog: the built page in Debian's Chromium against the real program
// behind velloran-testhost, with yt-dlp reading pages that ffmpeg made and nginx serves on
// loopback. A page with one video shows its formats, a page with two shows its entries, and a
// DASH page's video format is downloaded (merged) to the end.
//
//   node e2e/media.mjs [path/to/velloran-testhost]
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync, existsSync, copyFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { Run } from "./harness.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const repo = join(root, "..");
const hostbin = process.argv[2] ?? join(repo, "build/release/bin/velloran-testhost");
if (!existsSync(join(root, "dist/index.html"))) {
  console.error("build the page first (npm run build)");
  process.exit(1);
}

const run = new Run("velloran-ui-media-");
const check = run.check.bind(run);
const tmp = run.tmp;

// Three seconds of picture and sound, as one file and as DASH with separate streams.
const www = join(tmp, "www");
mkdirSync(join(www, "dash"), { recursive: true });
const src = ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3",
  "-f", "lavfi", "-i", "sine=frequency=440:duration=3"];
const enc = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"];
execFileSync("ffmpeg", [...src, ...enc, join(www, "clip.mp4")]);
copyFileSync(join(www, "clip.mp4"), join(www, "clip2.mp4"));
// A key frame every second, so that every segment the manifest's template names exists (the
// encoder's default of one key frame in 250 would make one 3 s segment where the manifest counts
// three, and a run that must not skip a missing fragment rightly refuses that stream).
execFileSync("ffmpeg", [...src, "-map", "0:v", "-map", "1:a", ...enc, "-g", "25", "-keyint_min", "25", "-sc_threshold", "0",
  "-f", "dash", "-seg_duration", "1",
  "-use_template", "1", "-use_timeline", "0", "-adaptation_sets", "id=0,streams=v id=1,streams=a",
  join(www, "dash", "clip.mpd")]);
const page_file = (name, title, body) =>
  writeFileSync(join(www, name), `<!doctype html><html><head><title>${title}</title></head><body>${body}</body></html>`);
page_file("one.html", "One clip", '<video src="clip.mp4"></video>');
page_file("two.html", "Two clips", '<video src="clip.mp4"></video><video src="clip2.mp4"></video>');
page_file("dash.html", "Dash clip", '<video><source src="dash/clip.mpd" type="application/dash+xml"></video>');

let browser;
try {
  const site = await run.nginx(www, "types { text/html html; video/mp4 mp4; application/dash+xml mpd; }");
  const host = await run.testhost(hostbin, join(root, "dist"));
  // Motion reduced: the dialog's spinner and shimmer, drawn in software every frame by the
  // browser's raised-priority threads while the engine reads the page, took a loaded machine's
  // CPU from the engine until the program's limit for a probe ran out.
  browser = await run.browser(host.token, { reducedMotion: "reduce" });
  const page = await browser.newPage();
  page.on("pageerror", (e) => console.log(`page error: ${e.message}`));
  await page.goto(`${host.base}/?window=main`);
  const link = page.getByPlaceholder("Paste a link: file, video page or magnet");
  // The program gives a page probe 75 s, the engine's run and the size requests after it; on a
  // loaded machine the engine alone takes most of that. What the dialog shows is waited for
  // until the program has answered, either way, a little longer than that limit, and a reading
  // that ended otherwise stops the run with what the dialog says.
  const PROBE_MS = 90000;
  const answer = async (shown, what) => {
    await page.locator(`${shown}, .adderr`).first().waitFor({ timeout: PROBE_MS }).catch(() => undefined);
    if (!(await page.locator(shown).count())) throw new Error(`${what}: the dialog says "${await page.locator(".modal").textContent().catch(() => "nothing")}"`);
  };

  // One video: its formats, the MP3 choices on the audio tab. The shortcut only works once the
  // main view is up.
  await page.getByRole("button", { name: "Tasks" }).waitFor({ timeout: 30000 });
  await page.keyboard.press("Control+n");
  await link.fill(`${site}/one.html`);
  await answer(".formats .fmt", "a video page shows its formats");
  check((await page.locator(".ptitle").textContent())?.includes("One clip"), "a video page shows its title");
  await page.getByText("Audio", { exact: true }).click();
  check(await page.locator(".formats .fmt", { hasText: "MP3 320 kbps" }).isVisible(), "the audio tab offers MP3");

  // Two videos: the entries of the playlist.
  await link.fill(`${site}/two.html`);
  await answer(".checklist .check", "a page with two videos lists its entries");
  check((await page.locator(".checklist .check").count()) === 2, "a page with two videos lists two entries");

  // DASH: the 240p video format, downloaded and merged to the end.
  await link.fill(`${site}/dash.html`);
  const fmt = page.locator(".formats .fmt", { hasText: "240p" });
  await answer('.formats .fmt:has-text("240p")', "the DASH page offers 240p");
  await fmt.click();
  await page.getByRole("button", { name: "Download", exact: true }).click();
  const row = page.locator(".row").first();
  await row.locator(".st-completed").waitFor({ timeout: 90000 });
  check(true, "the chosen DASH format downloads to the end");
} catch (e) {
  console.error(e);
  run.failures.push(String(e));
} finally {
  await run.finish(browser, "video page run");
}
