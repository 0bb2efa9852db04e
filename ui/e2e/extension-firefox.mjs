// The shipped Firefox extension (extension/dist/firefox) in Debian's Firefox ESR, headless, loaded
// as a temporary add-on by web-ext on a fresh account, with the program file as its messaging
// host (the manifest the program's start wrote in ~/.mozilla/native-messaging-hosts) and
// velloran-testhost's bridge behind it: a listed file type clicked on a loopback page is taken
// over once, end to end, and the browser neither finishes its own copy nor leaves a partial file
// behind.
//
//   node e2e/extension-firefox.mjs [velloran-testhost] [velloran]
import { spawn } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { capture_settings, extension_site, finished, sha } from "./extension-site.mjs";
import { Run, first_line } from "./harness.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const repo = join(root, "..");
const hostbin = process.argv[2] ?? join(repo, "build/release/bin/velloran-testhost");
const program = process.argv[3] ?? join(repo, "build/release/src/app/velloran");
const built = join(repo, "extension/dist/firefox");
const firefox = process.env.FIREFOX ?? "/usr/bin/firefox-esr";
if (!existsSync(join(built, "manifest.json"))) {
  console.error("build the extension first (cd ui && npm run extension)");
  process.exit(1);
}
const id = JSON.parse(readFileSync(join(built, "manifest.json"), "utf8")).browser_specific_settings.gecko.id;

const run = new Run("velloran-extension-firefox-");
const check = run.check.bind(run);
let site;
let web_ext;
const stop_firefox = () => {
  try {
    if (web_ext?.pid) process.kill(-web_ext.pid, "SIGKILL");
  } catch {
    // already gone
  }
};
process.on("exit", stop_firefox);
try {
  site = await extension_site(run.tmp, { rate: 1_000_000 });
  const host = await run.testhost(hostbin, join(root, "dist"), { bridge: true });
  await capture_settings(host);

  // A fresh account where the program started before Firefox ever ran: the test host's start
  // registered the program file in ~/.mozilla/native-messaging-hosts, which Firefox ESR reads
  // although it keeps its profiles under $XDG_CONFIG_HOME/mozilla. The host finds the test
  // host's bridge through the same data folder.
  const home = host.env.HOME;
  const registered = JSON.parse(readFileSync(join(home, ".mozilla", "native-messaging-hosts", "com.velloran.host.json"), "utf8"));
  check(registered.path === realpathSync(program) && registered.allowed_extensions.includes(id),
    `the program's start registered itself for Firefox (${JSON.stringify(registered)})`);
  const downloads = join(run.tmp, "firefox-downloads");
  const extension = join(run.tmp, "extension");
  const profile = join(host.env.XDG_CONFIG_HOME, "mozilla", "firefox", "velloran.default-esr");
  check(!existsSync(join(host.env.XDG_CONFIG_HOME, "mozilla")), "Firefox had not run on this account yet");
  mkdirSync(downloads, { recursive: true });
  mkdirSync(dirname(profile), { recursive: true });  // web-ext makes only the profile's own folder
  cpSync(built, extension, { recursive: true });
  const env = { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: host.env.XDG_CONFIG_HOME, XDG_DATA_HOME: host.env.XDG_DATA_HOME,
    MOZ_HEADLESS: "1" };
  const prefs = {
    "browser.download.dir": downloads,
    "browser.download.folderList": 2,
    "browser.download.useDownloadDir": true,
    "browser.download.always_ask_before_handling_new_types": false,
    "browser.download.alwaysOpenPanel": false,
  };
  // web-ext and the Firefox it starts in a process group of their own, so that all of it goes
  // at the end (Firefox outlives a stopped web-ext).
  web_ext = spawn(join(root, "node_modules/.bin/web-ext"), [
    "run", "--target", "firefox-desktop", "--firefox", firefox, "--source-dir", extension, "--no-reload", "--no-input",
    // The profile where Firefox ESR keeps it on such an account, inside the run's folder.
    `--firefox-profile=${profile}`, "--profile-create-if-missing", "--keep-profile-changes",
    "--arg=-headless", `--start-url=${site.page_url}?auto`,
    ...Object.entries(prefs).map(([k, v]) => `--pref=${k}=${v}`),
  ], { env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  web_ext.stderr.on("data", (d) => process.stderr.write(`[web-ext] ${d}`));
  await first_line(web_ext, /Installed .* as a temporary add-on/, "web-ext with Firefox", 90000);

  // The page asks which link to click; the add-on is in place by now.
  site.auto("zip");
  const zip = await finished(host, (d) => d.url.endsWith("/files/archive.zip"), 60000);
  check(zip?.status === "completed", `Firefox's download was taken over (${zip?.status} ${zip?.error ?? ""})`);
  if (zip?.status === "completed") {
    check(sha(readFileSync(join(zip.dir, zip.fileName))) === sha(site.files["archive.zip"]),
      "the program's copy is byte-identical (the page's cookie and referrer were handed over)");
  }
  check(zip?.fileName === "archive.zip", `the program kept the browser's file name (${zip?.fileName})`);
  // The site sends a megabyte a second, so a download Firefox had kept would be whole by now.
  await new Promise((r) => setTimeout(r, 2000));
  const whole = readdirSync(downloads).filter((f) => statSync(join(downloads, f)).size === site.files["archive.zip"].length);
  check(whole.length === 0, `Firefox did not finish a copy of its own (${whole})`);
  const left = readdirSync(downloads).map((f) => `${f} ${statSync(join(downloads, f)).size}`);
  check(left.length === 0, `Firefox left no partial file or placeholder (${left})`);
} catch (e) {
  console.error(e);
  run.failures.push(String(e));
} finally {
  stop_firefox();
  site?.close();
  await run.finish(null, "Firefox extension run");
}
