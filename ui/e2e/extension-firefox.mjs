// The shipped Firefox extension (extension/dist/firefox) in Debian's Firefox ESR, headless, loaded
// as a temporary add-on by web-ext on a fresh account, with the program file as its messaging
// host (the manifest the program's start wrote in ~/.mozilla/native-messaging-hosts) and
// velloran-testhost's bridge behind it: a listed file type clicked on a loopback page is taken
// over once, end to end, and the browser neither finishes its own copy nor leaves a partial file
// behind. Then, with the browser's own input (WebDriver BiDi's pointer actions, which the page
// sees as the user's), the video button: on the lure pages clicks on it add nothing, and on each
// honest layout the first click on it and the first on a format count, the add waits for the
// user's yes in the program's confirm popup, and the program's copy is the page's video.
//
//   node e2e/extension-firefox.mjs [velloran-testhost] [velloran]
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, cpSync, existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import {
  HONEST, LURES, SETTLE_MS, capture_settings, check_downloads, click_lure, click_through, confirm_popup, extension_site, finished,
  host_events, hover, lure_kept_out, sha, video_page, video_pages,
} from "./extension-site.mjs";
import { Run, first_line, free_port, until } from "./harness.mjs";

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

// A WebDriver BiDi session with the running Firefox (its remote agent on `port`), waiting for the
// agent to listen.
async function bidi(port, timeout = 60000) {
  if (typeof WebSocket === "undefined") throw new Error("this Node has no WebSocket (run it with --experimental-websocket)");
  const end = Date.now() + timeout;
  let ws;
  for (;;) {
    ws = new WebSocket(`ws://127.0.0.1:${port}/session`);
    const open = await new Promise((r) => {
      ws.onopen = () => r(true);
      ws.onerror = () => r(false);
    });
    if (open) break;
    if (Date.now() > end) throw new Error("Firefox's remote agent did not listen");
    await new Promise((r) => setTimeout(r, 250));
  }
  let next = 1;
  const waiting = new Map();
  ws.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    const w = waiting.get(msg.id);
    if (!w) return;
    waiting.delete(msg.id);
    if (msg.type === "error") w.reject(new Error(`${msg.error}: ${msg.message}`));
    else w.resolve(msg.result);
  };
  const send = (method, params = {}) =>
    new Promise((resolve, reject) => {
      const id = next++;
      waiting.set(id, { resolve, reject });
      ws.send(JSON.stringify({ id, method, params }));
    });
  await send("session.new", { capabilities: {} });
  return { send, close: () => ws.close() };
}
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
  const video = video_pages(site);
  // The host behind a copy of everything Firefox sends it, so the test sees which messages
  // reached the program.
  const sent_log = join(run.tmp, "sent-to-host");
  const wrapper = join(run.tmp, "host.sh");
  writeFileSync(sent_log, "");
  writeFileSync(wrapper, `#!/bin/sh\ntee -a '${sent_log}' | '${program}' "$@"\n`);
  chmodSync(wrapper, 0o755);
  writeFileSync(join(home, ".mozilla", "native-messaging-hosts", "com.velloran.host.json"), JSON.stringify({ ...registered, path: wrapper }));
  const sent_types = (from) => [...readFileSync(sent_log, "latin1").slice(from).matchAll(/"type":"(\w+)"/g)].map((m) => m[1]);
  const agent = await free_port();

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
    "--arg=-headless", `--arg=--remote-debugging-port=${agent}`, `--start-url=${site.page_url}?auto`,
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

  // With the confirm popup on, the staged download carries the size that Firefox learns only
  // after its download item was made, as Chromium's does.
  const events = host_events(host);
  const without_popup = await host.invoke("get_settings");
  await host.invoke("set_settings", { settings: { ...without_popup, showAddPopup: true } });
  site.auto("late");
  const staged = await until(() => events.seen.find((e) => e.name === "confirm:add")?.data?.id, 30000);
  const preview = staged ? await host.invoke("pending_add", { id: staged }) : null;
  check(preview?.size === site.files["late.zip"].length,
    `the confirm popup shows the size of Firefox's download (${preview?.size}, ${site.files["late.zip"].length} expected)`);
  if (staged) await host.invoke("cancel_add", { id: staged });
  await host.invoke("set_settings", { settings: without_popup });
  events.close();

  if (video) {
    const b = await bidi(agent);
    const { contexts } = await b.send("browsingContext.getTree", {});
    const context = contexts[0].context;
    const goto = (url) => b.send("browsingContext.navigate", { context, url, wait: "complete" });
    const value = async (expression) => {
      const r = await b.send("script.evaluate", { expression, target: { context }, awaitPromise: true });
      return r.type === "success" ? r.result.value : undefined;
    };
    // The button lives in the frame that shows the video: the page's own, or the frame's whose
    // address the case names. Its element is closed to the page, but where it is drawn is not.
    const frame_context = async () => {
      const { contexts: tree } = await b.send("browsingContext.getTree", { root: context });
      return (tree[0].children ?? []).find((c) => c.url.includes("/video.html?in="))?.context;
    };
    const in_frame = async (frame, expression) => {
      const target = frame ? await frame_context() : context;
      if (!target) return null;
      const r = await b.send("script.evaluate", { expression, target: { context: target }, awaitPromise: true });
      return r.type === "success" ? JSON.parse(r.result.value ?? "null") : null;
    };
    const rect = (selector) => `JSON.stringify((() => {
      const r = document.querySelector(${JSON.stringify(selector)})?.getBoundingClientRect();
      return r && r.width ? { left: r.left, top: r.top, width: r.width, height: r.height } : null; })())`;
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    // The pointer over a frame from another site is driven in that frame (Firefox does not
    // route the top page's actions into it), in the frame's own pixels.
    let frame_at = null;
    const pointer = (x, y, ...steps) => {
      const f = frame_at;
      const inside = f && x >= f.left && x < f.left + f.width && y >= f.top && y < f.top + f.height;
      const [dx, dy] = inside ? [f.left, f.top] : [0, 0];
      const at = { type: "pointerMove", x: Math.round(x - dx), y: Math.round(y - dy) };
      return b.send("input.performActions", { context: inside ? f.context : context,
        actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: steps.map((s) => (s.type === "pointerMove" ? { ...s, ...at } : s)) }] });
    };
    const driver = {
      goto: (path) => {
        frame_at = null;
        return goto(`${site.base}${path}`);
      },
      title: () => value("document.title"),
      video: async (frame) => {
        const r = await in_frame(false, rect(frame ? "iframe" : "video"));
        if (frame && r) frame_at = { ...r, context: await frame_context() };
        return r;
      },
      box: async (frame) => {
        const r = await in_frame(frame, rect("velloran-video-button"));
        const o = r && frame ? await in_frame(false, rect("iframe")) : { left: 0, top: 0 };
        return r && { ...r, left: r.left + o.left, top: r.top + o.top, right: r.left + o.left + r.width };
      },
      move: (x, y) => pointer(x, y, { type: "pointerMove", duration: 60 }),
      click: (x, y) => pointer(x, y, { type: "pointerMove" }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }),
      // Nothing tells the page when the button takes clicks: it does once it has been in place
      // for the extension's wait, which starts before the test sees it there.
      settled: () => sleep(SETTLE_MS),
      zoom: (factor) => b.send("browsingContext.setViewport", { context, devicePixelRatio: factor }),
      sent: () => sent_types(0),
      in_page: in_frame,
    };
    // Every add of the button's Firefox asks the program to confirm in its own window.
    const popup = confirm_popup(host);
    for (const lure of LURES) {
      if (lure.undone) {
        await driver.goto(`/lure.html?how=${lure.how}`);
        await hover(driver, lure);
        const armed = await until(async () => (await value("document.title")) === "armed", 15000);
        const style = armed && await value(`JSON.stringify((() => { const h = document.querySelector("velloran-video-button"); const s = getComputedStyle(h);
          return { opacity: s.opacity, visibility: s.visibility, filter: s.filter, clipPath: s.clipPath, top: h.parentNode === document.documentElement }; })())`);
        check(style === JSON.stringify({ opacity: "1", visibility: "visible", filter: "none", clipPath: "none", top: true }),
          `a page's rules, style and move of the button's element do not take in Firefox (${lure.how}: ${style})`);
        continue;
      }
      const reached = await click_lure(driver, lure);
      check(await lure_kept_out(popup, lure, reached),
        `Firefox: real clicks on the button where a page lures with "${lure.how}" add nothing (${reached ?? "no button"} reached the program)`);
    }
    check(!(await host.invoke("list_downloads")).some((d) => d.pageUrl?.startsWith(`${site.base}/lure.html`) || d.pageUrl?.includes("/video.html?in=")),
      "the lure pages added nothing in Firefox");

    // Honest layouts: the first click on the button and the first on a format count; the add
    // is the page's video, which the user confirms in the program's popup, and the program's
    // copy is the page's, byte for byte.
    const added = [];
    for (const c of HONEST) {
      let outcome = await click_through(driver, c);
      if (outcome === "added") outcome = (await popup.confirm(video_page(site.base, c))) ?? outcome;
      check(outcome === "added", `Firefox: the first clicks add the video once confirmed in the program (${c.how}: ${outcome})`);
      if (outcome === "added") added.push(c);
    }
    popup.close();
    await check_downloads(check, host, site.www, site.base, added);
    b.close();
  } else {
    run.skip("the video button in Firefox: yt-dlp or ffmpeg missing");
  }
} catch (e) {
  console.error(e);
  run.failures.push(String(e));
} finally {
  stop_firefox();
  site?.close();
  await run.finish(null, "Firefox extension run");
}
