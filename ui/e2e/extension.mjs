// The shipped browser extension (extension/dist/chrome) in Debian's Chromium against the real
// program: velloran-testhost with its bridge, reached through the program file in host mode, and
// a site on loopback that serves its files only to callers that bring the page's cookie and
// referrer. Checked: a listed file type is taken over (the program's copy is byte-identical, the
// browser's download is gone); an unlisted type, an excluded site, a form's POST answer and a
// private window's download stay with the browser; the context menu's handler reaches the
// program; on each honest layout of the video button the first click on it and the first on a
// format add the page's video (byte-identical), and on the lure pages clicks on it add nothing;
// a page that forges events and clicks, and code in the content script's world that names
// another site, get nothing to the program; with the program stopped the host starts it and it
// takes the download.
//
//   node e2e/extension.mjs [velloran-testhost] [velloran]
import { execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { chmodSync, cpSync, existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import {
  HONEST, LURES, SECRET, capture_settings, check_downloads, click_lure, click_through, confirm_popup, extension_site, finished as ended,
  hover, lure_kept_out, sha, video_page, video_pages,
} from "./extension-site.mjs";
import { Run, first_line, until } from "./harness.mjs";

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

// The video button's element is closed to the page, so the test reads it the way the browser's
// developer tools do: the document with every shadow root, through the page's CDP session.
async function video_button(cdp) {
  const { root } = await cdp.send("DOM.getDocument", { depth: -1, pierce: true });
  const find = (n) => n.nodeName === "VELLORAN-VIDEO-BUTTON" ? n
    : [...(n.children ?? []), ...(n.shadowRoots ?? []), ...(n.contentDocument ? [n.contentDocument] : [])].map(find).find(Boolean);
  const shadow = find(root)?.shadowRoots?.[0];
  if (!shadow) return null;
  const all = [];
  const walk = (n) => (all.push(n), (n.children ?? []).forEach(walk));
  walk(shadow);
  const cls = (n) => { const a = n.attributes ?? []; const i = a.indexOf("class"); return i >= 0 ? a[i + 1].split(" ") : []; };
  const text = (n) => (n.nodeType === 3 ? n.nodeValue : (n.children ?? []).map(text).join(""));
  return {
    nodes: (c) => all.filter((n) => cls(n).includes(c)),
    has: (node, c) => cls(node).includes(c),
    text: (c) => all.filter((n) => cls(n).includes(c)).map(text).join(" "),
    // A real click (the browser's own input) in the middle of a node.
    click: async (page, node) => {
      const { model } = await cdp.send("DOM.getBoxModel", { nodeId: node.nodeId });
      const [x1, y1, , , x3, y3] = model.border;
      await page.mouse.click((x1 + x3) / 2, (y1 + y3) / 2);
    },
  };
}

// ---- the run -----------------------------------------------------------------------------------

let browser;
let site;
try {
  site = await extension_site(run.tmp);
  const { base, page_url, files, www } = site;
  const video = video_pages(site);

  const host = await run.testhost(hostbin, join(root, "dist"), { bridge: true });
  await capture_settings(host);
  // The browser runs on the test host's account below and saves into its Downloads: the
  // program's copies go elsewhere, so that each side's files can be told apart.
  const program_downloads = join(run.tmp, "program-downloads");
  mkdirSync(program_downloads);
  await host.invoke("set_settings", { settings: { ...(await host.invoke("get_settings")), downloadDir: program_downloads } });
  const list = () => host.invoke("list_downloads");
  const finished = (match, timeout) => ended(host, match, timeout);

  // An X server for the program that the host starts, which it can open only once the test hands
  // over the server's key: until then the host cannot start the program.
  let x = null;
  const x_key = join(run.tmp, "x-key");
  if (["Xvfb", "xauth", "dbus-daemon"].every((t) => { try { execFileSync("sh", ["-c", `command -v ${t}`]); return true; } catch { return false; } })) {
    const cookie = randomBytes(16).toString("hex");
    const server_key = join(run.tmp, "x-server-key");
    execFileSync("xauth", ["-q", "-f", server_key, "add", ":0", "MIT-MAGIC-COOKIE-1", cookie], { stdio: "ignore" });
    const xvfb = run.start_child("Xvfb", ["-displayfd", "1", "-auth", server_key, "-screen", "0", "1024x768x24", "-nolisten", "tcp"]);
    const [, number] = await first_line(xvfb, /^(\d+)\s*$/, "Xvfb");
    // A session bus of the run's own, so that the program does not launch one that outlives it.
    const bus = run.start_child("dbus-daemon", ["--session", "--nofork", "--print-address=1"]);
    const [address] = await first_line(bus, /^unix:\S+/, "the session bus");
    x = { display: `:${number}`, cookie, bus: address };
  }

  // A fresh account where the program started before the browser ever ran: the test host's
  // start registered the program file as the messaging host in Chromium's folder, which the
  // browser then takes as its profile. The host finds the test host's bridge through the same
  // data folder.
  const home = host.env.HOME;
  const profile = join(host.env.XDG_CONFIG_HOME, "chromium");
  const extension = join(run.tmp, "extension");
  const registered = JSON.parse(readFileSync(join(profile, "NativeMessagingHosts", "com.velloran.host.json"), "utf8"));
  check(registered.path === realpathSync(program) && registered.allowed_origins.includes(`chrome-extension://${id}/`),
    `the program's start registered itself for Chromium (${JSON.stringify(registered)})`);
  check(readdirSync(profile).join() === "NativeMessagingHosts", "Chromium had not run on this account yet");
  cpSync(built, extension, { recursive: true });
  // The host behind a copy of everything the browser sends it, so the test sees which messages
  // reached the program.
  const sent_log = join(run.tmp, "sent-to-host");
  const wrapper = join(run.tmp, "host.sh");
  writeFileSync(sent_log, "");
  writeFileSync(wrapper, `#!/bin/sh\ntee -a '${sent_log}' | '${program}' "$@"\n`);
  chmodSync(wrapper, 0o755);
  const sent = () => readFileSync(sent_log, "latin1");
  const sent_types = (from) => [...sent().slice(from).matchAll(/"type":"(\w+)"/g)].map((m) => m[1]);
  // Allowed in private windows, as a user switches it on in the extension's details.
  mkdirSync(join(profile, "Default"), { recursive: true });
  writeFileSync(join(profile, "Default", "Preferences"), JSON.stringify({
    extensions: { settings: { [id]: { incognito: true } } },
    download: { prompt_for_download: false, default_directory: join(home, "Downloads") },
  }));
  // The test's copy of the registration, naming that wrapper in place of the program.
  writeFileSync(join(profile, "NativeMessagingHosts", "com.velloran.host.json"), JSON.stringify({
    name: "com.velloran.host", description: "Velloran browser integration", path: wrapper, type: "stdio",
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
    // The program the host starts gets the browser's display, which it cannot open at first.
    env: { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: host.env.XDG_CONFIG_HOME, XDG_DATA_HOME: host.env.XDG_DATA_HOME,
      ...(x ? { DISPLAY: x.display, XAUTHORITY: x_key, DBUS_SESSION_BUS_ADDRESS: x.bus, NO_AT_BRIDGE: "1" } : {}) },
  });
  const worker = browser.serviceWorkers()[0] ?? (await browser.waitForEvent("serviceworker", { timeout: 20000 }));
  check(worker.url().startsWith(`chrome-extension://${id}/`), `the extension runs under its fixed id ${id}`);
  const page = await browser.newPage();
  // The browser saves its downloads as it would for a user (the driver would divert them).
  const cdp = await browser.newCDPSession(page);
  await cdp.send("Browser.setDownloadBehavior", { behavior: "default" });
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

  // A type added to the list in the program is taken over from the very next download.
  const listed = await host.invoke("get_settings");
  await host.invoke("set_settings", { settings: { ...listed, captureExtensions: "ZIP ISO TXT" } });
  await page.click("#txt");
  const txt = await finished((d) => d.url.endsWith("/files/notes.txt"), 30000);
  check(txt?.status === "completed", `a type listed a moment ago is taken over at once (${txt?.status ?? "not handed over"})`);
  await host.invoke("set_settings", { settings: listed });

  // "Download with Velloran": the menu's handler with what the browser passes for a link.
  const menu_url = `${base}/files/menu.bin`;
  const reply = await worker.evaluate(([linkUrl, pageUrl]) => globalThis.velloran.downloadWithVelloran({ linkUrl, pageUrl }),
    [menu_url, page_url]);
  check(reply?.ok === true, `the menu's add is answered ok (${JSON.stringify(reply)})`);
  const menu = await finished((d) => d.url === menu_url, 60000);
  check(menu?.status === "completed" && sha(readFileSync(join(menu.dir, menu.fileName))) === sha(files["menu.bin"]),
    `the menu's link downloads with the page's cookie (${menu?.status} ${menu?.error ?? ""})`);

  // A menu request that cannot be made opens the toolbar popup, which says why: the toolbar
  // button's own mark sits inside the browser's extensions menu on a fresh profile.
  // The popup the extension opens is no page of the driver's: it is read through the browser's
  // own protocol.
  const browser_cdp = await browser.browser().newBrowserCDPSession();
  const popup_text = async () => {
    const target = (await browser_cdp.send("Target.getTargets")).targetInfos.find((t) => t.type === "page" && t.url.endsWith("/popup.html"));
    if (!target) return null;
    const { sessionId } = await browser_cdp.send("Target.attachToTarget", { targetId: target.targetId, flatten: false });
    const answer = new Promise((resolve) => {
      const on = (m) => {
        if (m.sessionId !== sessionId) return;
        const reply = JSON.parse(m.message);
        if (reply.id !== 1) return;
        browser_cdp.off("Target.receivedMessageFromTarget", on);
        resolve(reply.result?.result?.value ?? null);
      };
      browser_cdp.on("Target.receivedMessageFromTarget", on);
    });
    await browser_cdp.send("Target.sendMessageToTarget", { sessionId, message: JSON.stringify({ id: 1, method: "Runtime.evaluate",
      params: { expression: "document.body.innerText", returnByValue: true } }) });
    const text = await answer;
    await browser_cdp.send("Target.detachFromTarget", { sessionId }).catch(() => undefined);
    return text;
  };
  const refused = await worker.evaluate(() => globalThis.velloran.downloadWithVelloran({ linkUrl: "blob:http://127.0.0.1/x", pageUrl: "about:blank" }));
  check(refused?.ok === false, `a link that cannot be downloaded is refused (${JSON.stringify(refused)})`);
  const why = await until(async () => ((await popup_text()) ?? "").includes("did not go through") && (await popup_text()), 15000);
  check(!!why && why.includes("This link cannot be downloaded"), `the toolbar popup opens and says why (${why})`);

  // A form's answer to a POST cannot be fetched again with GET: it stays with the browser.
  await page.click("#report");
  const report = await saved_by_browser("report.zip", 30000);
  check(!!report && sha(readFileSync(report.filename)) === sha(files["report.zip"]), "a POST form's download stays with the browser");
  check(!(await list()).some((d) => d.url.endsWith("/report.zip")), "the POST form's answer was not handed to the program");

  // Code in the content script's world (the page's own extension context) that names another
  // site: refused, and that site's cookie goes nowhere.
  const other = `http://localhost:${new URL(base).port}`;
  await page.goto(`${other}/secret.html`);
  await page.goto(page_url);
  const contexts = [];
  cdp.on("Runtime.executionContextCreated", ({ context }) => contexts.push(context));
  await cdp.send("Runtime.enable");
  const world = await until(() => contexts.find((c) => c.origin === `chrome-extension://${id}` && c.auxData?.type === "isolated"), 10000);
  check(!!world, "the content script's world is found");
  const before_forged = sent().length;
  const forged = world && (await cdp.send("Runtime.evaluate", {
    contextId: world.id, awaitPromise: true, returnByValue: true,
    expression: `(async () => {
      const url = ${JSON.stringify(`${other}/private/statement.zip`)};
      const format = { id: "18", selector: "18", label: "360p", ext: "mp4", size: null, sizeIsEstimate: false, kind: "video", tbr: null };
      const replies = [];
      for (const m of [{ kind: "probe", url }, { kind: "add", url, format: "18" }, { kind: "add", choice: { url, page: url, format } },
                       { kind: "settings" }, { kind: "problem" }])
        replies.push(await chrome.runtime.sendMessage(m).catch((e) => ({ thrown: String(e) })));
      return replies;
    })()`,
  })).result.value;
  check(Array.isArray(forged) && forged.every((r) => r?.ok === false), `every forged request is refused (${JSON.stringify(forged)})`);
  await new Promise((r) => setTimeout(r, 1000));
  check(!site.requests.some((r) => r.path.startsWith("/private/")), "nothing fetched the other site's address");
  check(!sent().slice(before_forged).includes(SECRET.split("=")[1]), "the other site's cookie never reached the program");
  check(!(await list()).some((d) => d.url.includes("/private/")), "the other site's address is not in the program's list");

  // A private window: the extension is not offered there (no menu item, no video button, no
  // downloads), even though the user's preferences above allow it; its download stays with the
  // browser.
  check(!(await worker.evaluate(() => chrome.extension.isAllowedIncognitoAccess())),
    "the extension is not offered in private windows, whatever the preferences say");
  // A private window, where the browser lets the extension open one: its download is the
  // browser's alone. (This headless browser then cancels a private window's download by itself,
  // so there is no file to look at.)
  const opened = await worker.evaluate((url) => chrome.windows.create({ incognito: true, url }).then(() => true, () => false), `${page_url}?auto`);
  if (opened) {
    site.auto("private");
    check(!!(await until(() => site.requests.some((r) => r.path === "/files/private.zip"), 30000)), "the private window asked for its download");
    await new Promise((r) => setTimeout(r, 1000));
  }
  check(!(await list()).some((d) => d.url.endsWith("/private.zip")), "the private window's download was not handed to the program");
  await page.goto("about:blank");

  // The Download button over a video: a page that forges the pointer and clicks gets nothing to
  // the program; the user's own pointer and clicks get the formats of the program's probe, and
  // the chosen one is added as a video download.
  if (video) {
    writeFileSync(join(www, "hostile.html"), `<!doctype html><title>Forged</title><body style="margin:0">
      <video id="v" src="clip.mp4" width="640" height="360"></video><script>
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      (async () => {
        const r = document.getElementById("v").getBoundingClientRect();
        for (let i = 0; i < 20; i++) {
          document.dispatchEvent(new MouseEvent("mousemove", { clientX: r.left + 100 + i, clientY: r.top + 100, bubbles: true }));
          await sleep(50);
        }
        const host = document.querySelector("velloran-video-button");
        host?.click();
        const root = host?.shadowRoot;
        root?.querySelector("button.dl")?.click();
        for (let i = 0; i < 100 && root && !root.querySelector("button.fmt"); i++) await sleep(200);
        root?.querySelector("button.fmt")?.click();
        await sleep(1000);
        document.title = "done";
      })();</script>`);
    const before_hostile = sent().length;
    await page.goto(`${base}/hostile.html`);
    await page.waitForFunction(() => document.title === "done", null, { timeout: 40000 });
    const reached = sent_types(before_hostile).filter((t) => t === "probe" || t === "add");
    check(reached.length === 0, `a page's forged events and clicks reach the program with nothing (${reached})`);
    check(!(await list()).some((d) => d.pageUrl === `${base}/hostile.html`), "the forged page added nothing");

    // The button lives in the frame that shows the video: the page's own, or the frame's whose
    // address the case names (a frame from another site is a target of its own for CDP).
    const frame_of = (frame) => (frame ? page.frames().find((f) => f.url().includes("/video.html?in=")) : page.mainFrame());
    const cdp_of = async (frame) => {
      const f = frame_of(frame);
      return frame && f ? browser.newCDPSession(f).catch(() => cdp) : cdp;
    };
    const rect = (selector) => {
      const r = document.querySelector(selector)?.getBoundingClientRect();
      return r && r.width ? { left: r.left, top: r.top, width: r.width, height: r.height } : null;
    };
    const driver = {
      goto: (path) => page.goto(`${base}${path}`),
      title: () => page.title(),
      video: (frame) => page.evaluate(rect, frame ? "iframe" : "video"),
      box: async (frame) => {
        const r = await frame_of(frame)?.evaluate(rect, "velloran-video-button");
        const o = r && frame ? await page.evaluate(rect, "iframe") : { left: 0, top: 0 };
        return r && { ...r, left: r.left + o.left, top: r.top + o.top, right: r.left + o.left + r.width };
      },
      move: (x, y) => page.mouse.move(x, y, { steps: 4 }),
      click: (x, y) => page.mouse.click(x, y),
      // The button and the list look ready to take clicks once they do (a page cannot see it).
      settled: async (which, frame) => {
        const session = await cdp_of(frame);
        return until(async () => {
          const b = await video_button(session);
          return b?.nodes(which).some((n) => b.has(n, "ready"));
        }, 10000);
      },
      zoom: (factor) => worker.evaluate(async ([url, factor]) => {
        const [tab] = await chrome.tabs.query({ url });
        await chrome.tabs.setZoomSettings(tab.id, { scope: "per-tab" });
        await chrome.tabs.setZoom(tab.id, factor ?? 0);
      }, [page.url(), factor]),
      sent: () => sent_types(0),
      in_page: async (frame, expression) => JSON.parse((await frame_of(frame)?.evaluate(expression)) ?? "null"),
    };

    // Pages that hide the button or lay their own lure over it while it takes clicks: what they
    // do to the button's own element is undone, and where they hide or cover it otherwise, the
    // user's real clicks on it reach the program with nothing.
    const popup = confirm_popup(host);
    for (const lure of LURES) {
      if (lure.undone) {
        await driver.goto(`/lure.html?how=${lure.how}`);
        await hover(driver, lure);
        await page.waitForFunction(() => document.title === "armed", null, { timeout: 15000 });
        const style = await page.evaluate(() => {
          const host = document.querySelector("velloran-video-button");
          const s = getComputedStyle(host);
          return { opacity: s.opacity, visibility: s.visibility, filter: s.filter, clipPath: s.clipPath, top: host.parentNode === document.documentElement };
        });
        check(JSON.stringify(style) === JSON.stringify({ opacity: "1", visibility: "visible", filter: "none", clipPath: "none", top: true }),
          `a page's rules, style and move of the button's element do not take (${lure.how}: ${JSON.stringify(style)})`);
        check(!!(await driver.settled("dl")), `the button stays in sight and takes clicks (${lure.how})`);
        continue;
      }
      const reached = await click_lure(driver, lure);
      check(await lure_kept_out(popup, lure, reached),
        `real clicks on the button where a page lures with "${lure.how}" add nothing (${reached ?? "no button"} reached the program)`);
    }
    check(!(await list()).some((d) => d.pageUrl?.startsWith(`${base}/lure.html`) || d.pageUrl?.includes("/video.html?in=")),
      "the lure pages added nothing");

    // Honest layouts: the first click on the button and the first on a format count, and the
    // video the program downloads is the page's, byte for byte. A frame's video is the frame's
    // page, fetched with the page that holds the frame as referrer.
    const added = [];
    for (const c of HONEST) {
      let outcome = await click_through(driver, c);
      if (outcome === "added" && c.confirm) outcome = (await popup.confirm(video_page(base, c))) ?? outcome;
      check(outcome === "added", `the first clicks add the video (${c.how}: ${outcome})`);
      if (outcome === "added") added.push(c);
    }
    popup.close();
    await check_downloads(check, host, www, base, added);
  } else {
    run.skip("the video button: yt-dlp or ffmpeg missing");
  }

  // The toolbar button's popup brings the program forward and closes itself.
  const focusing = await browser.newPage();
  const closed = focusing.waitForEvent("close", { timeout: 15000 }).then(() => true, () => false);
  await focusing.goto(`chrome-extension://${id}/popup.html`);
  check(await closed, "the toolbar popup asks the program to come forward and closes");

  // With the program gone and no display it may open, the host cannot start it: the browser
  // keeps its download and finishes it, and the toolbar popup says the program could not be
  // started.
  const { downloadDir } = await host.invoke("get_settings");
  host.child.kill("SIGTERM");
  await until(() => host.child.exitCode !== null || host.child.signalCode !== null, 15000);
  await page.goto(page_url);
  await page.click("#late");
  const popup = await browser.newPage();
  await popup.goto(`chrome-extension://${id}/popup.html`);
  const late = await saved_by_browser("late.zip", 60000);
  check(!!late && sha(readFileSync(late.filename)) === sha(files["late.zip"]), "when the host cannot start the program the browser's download completes");
  const said = await popup.locator("h1", { hasText: "Velloran could not be started" }).waitFor({ timeout: 30000 }).then(() => true, () => false);
  check(said && (await popup.textContent("body")).includes("applications menu"), "the toolbar popup says the program could not be started and how to start it");

  // Hovering a video shows the button from the setting kept in the browser, without asking for
  // the program: nothing reaches the host, which would start it.
  if (video) {
    const before_hover = sent().length;
    await page.goto(`${base}/video.html`);
    await page.mouse.move(320, 180);
    await page.mouse.move(330, 190);
    const dl = await until(() => page.locator("velloran-video-button").isVisible(), 5000);
    check(!!dl && sent().length === before_hover, `hovering a video with the program stopped shows the button and asks the host nothing (${sent_types(before_hover)})`);
  }

  // Once it can open the display, the host starts the program and the program takes the download.
  if (x) {
    execFileSync("xauth", ["-q", "-f", x_key, "add", x.display, "MIT-MAGIC-COOKIE-1", x.cookie], { stdio: "ignore" });
    const bridge = join(host.data, "Velloran", "bridge.json");
    const before = existsSync(bridge) ? readFileSync(bridge, "utf8") : "";
    await page.goto(page_url);
    await page.click("#started");
    // The program files it under its category's folder.
    const copy = () => readdirSync(downloadDir, { recursive: true }).map((f) => join(downloadDir, f)).find((f) => f.endsWith("/started.zip"));
    const taken = await until(() => copy() && sha(readFileSync(copy())) === sha(files["started.zip"]), 60000);
    check(taken, "the program the host started takes the download, byte-identical");
    check(!(await browser_downloads()).some((d) => d.url.endsWith("/started.zip") && d.state === "complete"), "the browser kept no copy of it");
    // The started program is this run's: it goes by the process id it wrote.
    const now = existsSync(bridge) ? readFileSync(bridge, "utf8") : "";
    if (now && now !== before) {
      const { pid } = JSON.parse(now);
      try {
        process.kill(pid, "SIGTERM");
        await until(() => { try { process.kill(pid, 0); return false; } catch { return true; } }, 15000);
        process.kill(pid, "SIGKILL");
      } catch {
        // gone
      }
    }
  } else {
    run.skip("the program started by the host: Xvfb, xauth or dbus-daemon missing");
  }
} catch (e) {
  console.error(e);
  run.failures.push(String(e));
} finally {
  site?.close();
  await run.finish(browser, "browser extension run");
}
