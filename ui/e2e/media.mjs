// Video pages in the add dialog: the built page in Debian's Chromium against the real program
// behind velloran-testhost, with yt-dlp reading pages that ffmpeg made and nginx serves on
// loopback. A page with one video shows its formats, a page with two shows its entries, and a
// DASH page's video format is downloaded (merged) to the end.
//
//   node e2e/media.mjs [path/to/velloran-testhost]
import { spawn, execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync, existsSync, copyFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const repo = join(root, "..");
const hostbin = process.argv[2] ?? join(repo, "build/release/bin/velloran-testhost");
if (!existsSync(join(root, "dist/index.html"))) {
  console.error("build the page first (npm run build)");
  process.exit(1);
}

const tmp = mkdtempSync(join(tmpdir(), "velloran-ui-media-"));
const children = [];
const failures = [];
const check = (ok, what) => {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failures.push(what);
};
const free_port = () =>
  new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
const wait_port = async (port) => {
  for (let i = 0; i < 250; i++) {
    const up = await new Promise((r) => {
      const s = net.connect(port, "127.0.0.1", () => { s.end(); r(true); });
      s.on("error", () => r(false));
    });
    if (up) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`nothing listens on ${port}`);
};
const start_child = (cmd, args, env) => {
  const child = spawn(cmd, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  children.push(child);
  child.stderr.on("data", (d) => process.stderr.write(`[${cmd.split("/").pop()}] ${d}`));
  return child;
};
const stop_children = async () => {
  const left = children.filter((c) => c.exitCode === null && c.signalCode === null);
  const gone = left.map((c) => new Promise((r) => c.once("exit", r)));
  for (const c of left) c.kill("SIGTERM");
  await Promise.race([Promise.all(gone), new Promise((r) => setTimeout(r, 10000))]);
  for (const c of left) if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
};

// Three seconds of picture and sound, as one file and as DASH with separate streams.
const www = join(tmp, "www");
mkdirSync(join(www, "dash"), { recursive: true });
const src = ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3",
  "-f", "lavfi", "-i", "sine=frequency=440:duration=3"];
const enc = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"];
execFileSync("ffmpeg", [...src, ...enc, join(www, "clip.mp4")]);
copyFileSync(join(www, "clip.mp4"), join(www, "clip2.mp4"));
execFileSync("ffmpeg", [...src, "-map", "0:v", "-map", "1:a", ...enc, "-f", "dash", "-seg_duration", "1",
  "-use_template", "1", "-use_timeline", "0", "-adaptation_sets", "id=0,streams=v id=1,streams=a",
  join(www, "dash", "clip.mpd")]);
const page_file = (name, title, body) =>
  writeFileSync(join(www, name), `<!doctype html><html><head><title>${title}</title></head><body>${body}</body></html>`);
page_file("one.html", "One clip", '<video src="clip.mp4"></video>');
page_file("two.html", "Two clips", '<video src="clip.mp4"></video><video src="clip2.mp4"></video>');
page_file("dash.html", "Dash clip", '<video><source src="dash/clip.mpd" type="application/dash+xml"></video>');

const ngx = join(tmp, "nginx");
mkdirSync(ngx);
const nginx_port = await free_port();
writeFileSync(join(ngx, "nginx.conf"), `daemon off;
master_process off;
worker_processes 1;
pid ${ngx}/nginx.pid;
error_log ${ngx}/error.log;
events { worker_connections 512; }
http {
  access_log off;
  client_body_temp_path ${ngx}/body; proxy_temp_path ${ngx}/proxy; fastcgi_temp_path ${ngx}/fastcgi;
  uwsgi_temp_path ${ngx}/uwsgi; scgi_temp_path ${ngx}/scgi;
  types { text/html html; video/mp4 mp4; application/dash+xml mpd; }
  server { listen 127.0.0.1:${nginx_port}; root ${www}; }
}
`);
start_child("/usr/sbin/nginx", ["-e", `${ngx}/error.log`, "-p", ngx, "-c", `${ngx}/nginx.conf`], process.env);
await wait_port(nginx_port);
const site = `http://127.0.0.1:${nginx_port}`;

const token = randomBytes(18).toString("hex");
const top = join(tmp, "host");
const downloads = join(top, "home", "Downloads");
mkdirSync(downloads, { recursive: true });
mkdirSync(join(top, "config"));
writeFileSync(join(top, "config", "user-dirs.dirs"), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
const env = {};
for (const [k, v] of Object.entries(process.env)) {
  if (k.startsWith("XDG_") || k === "HOME" || /_proxy$/i.test(k)) continue;
  env[k] = v;
}
Object.assign(env, { HOME: join(top, "home"), XDG_DATA_HOME: join(top, "data"), XDG_CONFIG_HOME: join(top, "config") });
const host = start_child(hostbin, ["--token", token, "--page", join(root, "dist")], env);
const base = await new Promise((resolve, reject) => {
  let text = "";
  const timer = setTimeout(() => reject(new Error("the test host did not start")), 20000);
  host.stdout.on("data", (d) => {
    text += d;
    const m = text.match(/^listening on (http:\/\/127\.0\.0\.1:\d+)/);
    if (m) {
      clearTimeout(timer);
      resolve(m[1]);
    }
  });
});

// A fresh host is a first run: the welcome would cover the main view, so it is marked done.
const invoke = async (command, args = {}) => {
  const r = await fetch(`${base}/invoke/${command}`, {
    method: "POST", headers: { "X-Velloran-Token": token, "Content-Type": "application/json" }, body: JSON.stringify(args),
  });
  if (!r.ok) throw new Error(`${command}: ${r.status} ${await r.text()}`);
  return r.json();
};
const settings = await invoke("get_settings");
await invoke("set_settings", { settings: { ...settings, onboardingDone: true } });

let browser;
try {
  browser = await chromium.launchPersistentContext(join(tmp, "chromium"), {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1180, height: 760 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  await browser.addInitScript((t) => {
    window.__velloranTestHost = { token: t };
  }, token);
  const page = await browser.newPage();
  page.on("pageerror", (e) => console.log(`page error: ${e.message}`));
  await page.goto(`${base}/?window=main`);
  const link = page.getByPlaceholder("Paste a link: file, video page or magnet");

  // One video: its formats, the MP3 choices on the audio tab.
  await page.keyboard.press("Control+n");
  await link.fill(`${site}/one.html`);
  await page.locator(".formats .fmt").first().waitFor({ timeout: 60000 });
  check((await page.locator(".ptitle").textContent())?.includes("One clip"), "a video page shows its title");
  await page.getByText("Audio", { exact: true }).click();
  check(await page.locator(".formats .fmt", { hasText: "MP3 320 kbps" }).isVisible(), "the audio tab offers MP3");

  // Two videos: the entries of the playlist.
  await link.fill(`${site}/two.html`);
  await page.locator(".checklist .check").first().waitFor({ timeout: 60000 });
  check((await page.locator(".checklist .check").count()) === 2, "a page with two videos lists two entries");

  // DASH: the 240p video format, downloaded and merged to the end.
  await link.fill(`${site}/dash.html`);
  const fmt = page.locator(".formats .fmt", { hasText: "240p" });
  await fmt.waitFor({ timeout: 60000 });
  await fmt.click();
  await page.getByRole("button", { name: "Download", exact: true }).click();
  const row = page.locator(".row").first();
  await row.locator(".st-completed").waitFor({ timeout: 90000 });
  check(true, "the chosen DASH format downloads to the end");
} catch (e) {
  console.error(e);
  failures.push(String(e));
} finally {
  await browser?.close().catch(() => undefined);
  await stop_children();
  rmSync(tmp, { recursive: true, force: true });
}
console.log(failures.length ? `${failures.length} check(s) failed` : "video page run passed");
process.exit(failures.length ? 1 : 0);
