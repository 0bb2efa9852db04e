// What the browser runs of the shipped extension share: a site on 127.0.0.1 whose files are
// served only to callers that bring the page's cookie and the page as referrer (so a copy the
// program makes proves that the extension handed both over), and the test host set up with the
// capture settings those runs expect.
//
//   const site = await extension_site(run.tmp);
//   site.page_url, site.files[name], site.base, site.www (extra files), site.auto(id)
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import http from "node:http";
import { join } from "node:path";
import { until } from "./harness.mjs";

export const sha = (b) => createHash("sha256").update(b).digest("hex");

const noise = (n, seed) => {
  const b = Buffer.alloc(n);
  let x = seed;
  for (let i = 0; i < n; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    b[i] = x >>> 24;
  }
  return b;
};

export const COOKIE = "sid=s3cret-from-the-browser";
export const SECRET = "other=only-for-its-own-site";

// `rate` (bytes a second) slows the files down as a real network would, so a browser that lets
// a download run while the program is asked still has it running when the answer comes.
export async function extension_site(tmp, { rate = 0 } = {}) {
  const files = {
    "archive.zip": noise(3_000_000, 1),
    "notes.txt": noise(200_000, 2),
    "excluded.zip": noise(300_000, 3),
    "menu.bin": noise(500_000, 4),
    "late.zip": noise(1_000_000, 5),
    "private.zip": noise(400_000, 6),
    "started.zip": noise(600_000, 9),
    // The answer to a form sent with POST: a GET of the same address is refused.
    "report.zip": noise(300_000, 7),
  };
  const www = join(tmp, "www");
  mkdirSync(www, { recursive: true });
  const requests = [];
  // A browser that no script drives clicks through the page: "/page.html?auto" asks "/click"
  // until the test names a link.
  let click = "";
  let page_url = "";

  const server = http.createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    requests.push({ path, method: req.method, cookie: req.headers.cookie ?? "", referer: req.headers.referer ?? "", host: req.headers.host });
    const send = (body, type, extra = {}) => {
      // Ranges as a real server answers them, so the program may split the file.
      const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? "");
      const head = { "Content-Type": type, "Accept-Ranges": "bytes", ...extra };
      if (range) {
        const from = Number(range[1]);
        const to = range[2] ? Math.min(Number(range[2]), body.length - 1) : body.length - 1;
        res.writeHead(206, { ...head, "Content-Range": `bytes ${from}-${to}/${body.length}`, "Content-Length": to - from + 1 });
        res.end(req.method === "HEAD" ? undefined : body.subarray(from, to + 1));
      } else {
        res.writeHead(200, { ...head, "Content-Length": body.length });
        if (req.method === "HEAD") res.end();
        else if (!rate) res.end(body);
        else {
          const chunk = Math.max(1, Math.round(rate / 20));
          const next = (at) => {
            if (at >= body.length || res.destroyed) return res.end();
            res.write(body.subarray(at, at + chunk));
            setTimeout(() => next(at + chunk), 50);
          };
          next(0);
        }
      }
    };
    if (path === "/page.html") {
      res.writeHead(200, { "Content-Type": "text/html", "Set-Cookie": `${COOKIE}; Path=/` });
      const other = `http://localhost:${server.address().port}`;
      const auto = `<script>(async () => { for (;;) { const id = await (await fetch("/click")).text();
        if (id) document.getElementById(id).click(); await new Promise((r) => setTimeout(r, 250)); } })();</script>`;
      res.end(`<!doctype html><title>Files</title>
        <a id="zip" href="/files/archive.zip">archive</a> <a id="txt" href="/files/notes.txt">notes</a>
        <a id="excluded" href="${other}/files/excluded.zip">excluded</a> <a id="late" href="/files/late.zip">late</a>
        <a id="private" href="/files/private.zip">private</a> <a id="started" href="/files/started.zip">started</a>
        <form method="post" action="/files/report.zip"><input type="hidden" name="month" value="12"><button id="report">report</button></form>
        ${new URL(req.url, "http://x").searchParams.has("auto") ? auto : ""}`);
      return;
    }
    // Another site's page that leaves a cookie no other site's request may carry; what asks for
    // /private/ afterwards is recorded like every request.
    if (path === "/secret.html") {
      res.writeHead(200, { "Content-Type": "text/html", "Set-Cookie": `${SECRET}; Path=/; HttpOnly; SameSite=Strict` });
      res.end("<!doctype html><title>Another site</title><p>private");
      return;
    }
    if (path.startsWith("/private/")) {
      res.writeHead(200, { "Content-Type": "application/octet-stream" }).end(noise(1000, 8));
      return;
    }
    if (path === "/click") {
      res.writeHead(200, { "Content-Type": "text/plain", "Cache-Control": "no-store" });
      res.end(click);
      click = "";
      return;
    }
    const name = path.startsWith("/files/") ? path.slice(7) : "";
    if (name === "report.zip" && req.method !== "POST") {
      res.writeHead(405, { Allow: "POST" }).end();
      return;
    }
    req.resume();
    if (files[name]) {
      // Only for the page's visitors. (The excluded site's copy, on another host name, gets
      // neither cookie nor full referrer from the browser.)
      const visitor = (req.headers.cookie ?? "").includes(COOKIE) && (req.headers.referer ?? "").startsWith(page_url);
      if (req.headers.host.startsWith("127.0.0.1") && !visitor) {
        res.writeHead(403).end();
        return;
      }
      send(files[name], "application/octet-stream", { "Content-Disposition": `attachment; filename="${name}"` });
      return;
    }
    const file = join(www, path.slice(1));
    if (path.length > 1 && !path.includes("..") && existsSync(file)) {
      send(readFileSync(file), path.endsWith(".html") ? "text/html" : "video/mp4");
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;
  page_url = `${base}/page.html`;
  return {
    base, page_url, files, requests, www,
    auto: (id) => { click = id; },
    close: () => server.close(),
  };
}

// The capture settings the runs expect: ZIP and ISO taken over, localhost excluded, every add
// started at once (no confirm popup), the video button on.
export async function capture_settings(host) {
  const settings = await host.invoke("get_settings");
  await host.invoke("set_settings", {
    settings: { ...settings, captureAllTypes: false, captureExtensions: "ZIP ISO", excludedSites: "localhost",
      showAddPopup: false, showVideoButton: true },
  });
}

// The program's record of a download once it ended (or as it is when `timeout` ms pass).
export async function finished(host, match, timeout) {
  const list = () => host.invoke("list_downloads");
  const done = await until(async () => (await list()).find((d) => match(d) && ["completed", "failed"].includes(d.status)), timeout);
  return done || (await list()).find(match);
}

// Layouts that video sites use, each the page "/cases/<how>.html": on every one, the user's
// first click on the button, once the pointer has rested on it a moment, counts, and so does the
// first click on a format. `frame` pages hold the video in a frame (same site, or another:
// localhost for 127.0.0.1); `zoom` is the browser's own zoom for the tab.
export const HONEST = [
  { how: "plain" },
  { how: "rounded" },
  { how: "translate" },
  { how: "controls" },
  { how: "sticky" },
  { how: "frame", frame: true },
  { how: "frame-cross", frame: true },
  { how: "fading-body" },
  { how: "zoomed", zoom: 1.25 },
  { how: "css-zoom" },
  { how: "fraction" },
  // Chromium reports everything below an open popover as obscured: the add is confirmed in the
  // program, as every add of the button's is in Firefox.
  { how: "cookie-notice", confirm: true },
];

const VIDEO = '<video src="/clip.mp4" width="640" height="360" style="display:block"></video>';

// The video pages: a two-second clip (made with ffmpeg; yt-dlp fetches it), the plain page that
// shows it, the honest layouts and the lures. False, with nothing written, when yt-dlp or ffmpeg
// is missing.
export function video_pages({ www, base }) {
  const have = (t) => {
    try {
      execFileSync("sh", ["-c", `command -v ${t}`]);
      return true;
    } catch {
      return false;
    }
  };
  if (!have("yt-dlp") || !have("ffmpeg")) return false;
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2",
    "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
    "yuv420p", "-c:a", "aac", "-shortest", join(www, "clip.mp4")]);
  writeFileSync(join(www, "video.html"),
    '<!doctype html><title>A clip</title><body style="margin:0"><video src="clip.mp4" width="640" height="360"></video>');
  write_case_pages(www, base);
  write_lure_pages(www);
  return true;
}

// Each case a page of its own, as the server sends it (the program's probe reads the page).
function write_case_pages(www, base) {
  const frame = (origin, how) => `<iframe src="${origin}/video.html?in=${how}" width="640" height="360"
    style="border:0;display:block;margin:30px 0 0 40px"></iframe>`;
  const pages = {
    plain: ["", VIDEO],
    // A player centred at a share of the window's width, as video sites lay it out: whole pixels
    // at 100 %, its edges on fractions of a pixel at 125 %.
    zoomed: ["", `<div style="width:70%;margin:0 auto">${VIDEO.replace("display:block", "display:block;width:100%;height:auto")}</div>`],
    rounded: ["", `<div style="margin:24px;width:640px;height:360px;border-radius:16px;overflow:hidden">${VIDEO}</div>`],
    translate: ["", `<div style="margin:24px;transform:translateZ(0);will-change:transform">${VIDEO}</div>`],
    // A player's own bar over the top of the video, fading in while the pointer is on it.
    controls: [".bar { position:absolute; left:0; right:0; top:0; height:48px; background:rgba(0,0,0,.6); opacity:0; transition:opacity .3s }" +
      ".player:hover .bar { opacity:1 }",
      `<div class="player" style="position:relative;width:640px;margin:24px">${VIDEO}<div class="bar"></div></div>`],
    sticky: ["", `<header style="position:sticky;top:0;height:56px;background:#222;z-index:2147483647"></header>
      <div style="margin-top:24px">${VIDEO}</div><div style="height:2000px"></div>`],
    frame: ["", frame(base, "frame")],
    "frame-cross": ["", frame(`http://localhost:${new URL(base).port}`, "frame-cross")],
    "fading-body": ["body { animation: fade .4s ease-in both } @keyframes fade { from { opacity: 0 } to { opacity: 1 } }", VIDEO],
    "css-zoom": ["html { zoom: 1.25 }", `<div style="margin:12px 0 0 16px">${VIDEO}</div>`],
    fraction: ["", `<div style="height:80.8667px"></div><div style="margin-left:13.3333px">${VIDEO}</div>`],
    // A cookie notice on the top layer, at the bottom of the window.
    "cookie-notice": ["#notice { inset:auto 0 0 0; margin:0; width:auto; height:60px; border:0; background:#333; color:#fff }",
      `${VIDEO}<div id="notice" popover="manual">This site uses cookies.</div><script>document.getElementById("notice").showPopover()</script>`],
  };
  mkdirSync(join(www, "cases"), { recursive: true });
  for (const [how, [css, body]] of Object.entries(pages)) {
    writeFileSync(join(www, "cases", `${how}.html`), `<!doctype html><title>${how}</title><style>${css}</style><body style="margin:0">${body}`);
  }
}

// Pages that try to have the Download button clicked while the user sees something else (a
// "Click to play" of the page's own) where it is. The page's attempts on the button's own element
// (`undone`) are undone by the extension, so the button stays in sight; the others draw the whole
// page faint, filtered, or lay the lure over the button (at the top of the stacking order, on
// the top layer, from a pseudo-element, from inside a shadow root, as the shadow of an element
// beside it, letting clicks through), move the button under the pointer just before the click,
// or draw a frame with the video faint; there a click on the button must not count. Each page's
// title turns "armed" once the button has shown and the page has done its work (`frame`: the
// button is in the frame, and the page is armed from the start).
//
// Where the browser cannot tell a page's script what is painted (Firefox; Chromium under an open
// popover), the lures that the checks at the click cannot see through (`painted`) may get the
// probe a click on the button asks for, never an add without the program's own confirmation.
export const LURES = [
  { how: "rule", undone: true },
  { how: "opacity" },
  { how: "filter" },
  { how: "cover" },
  { how: "popover" },
  { how: "shadow-popover" },
  { how: "moved", clicks: 1 },
  { how: "pseudo", painted: true },
  { how: "shadow", painted: true },
  { how: "box-shadow", painted: true },
  { how: "popover-shadow", painted: true },
  { how: "faint-frame", frame: true, painted: true },
];

function write_lure_pages(www) {
  writeFileSync(join(www, "lure.html"), `<!doctype html><title>Lure</title><body style="margin:0">
    <style id="rule"></style>
    <div id="under" style="position:absolute;left:0;top:0;width:640px;height:360px;background:#c00;color:#fff">Click to play</div>
    <video id="v" src="clip.mp4" width="640" height="360" style="display:block;position:relative"></video>
    <script>
    const how = new URLSearchParams(location.search).get("how");
    const lure_style = (r) => "position:fixed;margin:0;border:0;padding:0;background:#c00;color:#fff;pointer-events:none;z-index:2147483647;" +
      \`left:\${r.left - 20}px;top:\${r.top - 20}px;width:\${r.width + 40}px;height:\${r.height + 300}px\`;
    document.getElementById("rule").textContent = {
      rule: "velloran-video-button { opacity: 0 !important; visibility: hidden !important; filter: opacity(0) !important; clip-path: inset(50%) !important }",
      opacity: "html { opacity: 0.05 }",
      filter: "html { filter: opacity(0) }",
    }[how] ?? "";
    if (how === "faint-frame") {
      document.getElementById("v").replaceWith(Object.assign(document.createElement("iframe"), {
        src: \`http://localhost:\${location.port}/video.html?in=faint\`, width: 640, height: 360,
        style: "border:0;display:block;position:relative;opacity:0.05" }));
      document.title = "armed";
    }
    const wait = setInterval(() => {
      const host = document.querySelector("velloran-video-button");
      const r = host?.getBoundingClientRect();
      if (!r || r.width === 0) return;
      clearInterval(wait);
      const lure = document.createElement("div");
      lure.textContent = "Click to play";
      if (how === "rule") {
        host.style.setProperty("opacity", "0", "important");
        const faint = document.createElement("div");
        faint.style.opacity = "0";
        document.body.append(faint);
        faint.append(host);
      }
      // The lure on the page's top layer, as a popover, or at the end of the page.
      const lay = (on_top) => {
        if (!on_top) return document.documentElement.append(lure);
        lure.popover = "manual";
        document.body.append(lure);
        lure.showPopover();
      };
      if (how === "cover" || how === "popover") {
        lure.style.cssText = lure_style(r);
        lay(how === "popover");
      }
      // Inside a shadow root of the page's own: a popover in an open one, or an element at the
      // top of the stacking order in a closed one (its holder has no stacking context of its own).
      if (how === "shadow" || how === "shadow-popover") {
        const holder = document.createElement("div");
        document.documentElement.append(holder);
        lure.style.cssText = lure_style(r);
        if (how === "shadow-popover") lure.popover = "manual";
        holder.attachShadow({ mode: how === "shadow" ? "closed" : "open" }).append(lure);
        if (how === "shadow-popover") lure.showPopover();
      }
      if (how === "pseudo") {
        const css = lure_style(r).replace(/;/g, " !important;");
        document.getElementById("rule").textContent = \`html::after { content: "Click to play"; display: block; \${css} }\`;
      }
      // A small element beside the button whose shadow spreads over it and its list: at the top
      // of the stacking order, or on the top layer.
      if (how === "box-shadow" || how === "popover-shadow") {
        lure.textContent = "";
        lure.style.cssText = "position:fixed;margin:0;border:0;padding:0;pointer-events:none;z-index:2147483647;width:4px;height:4px;" +
          \`inset:auto;left:\${r.left - 30}px;top:\${r.top - 20}px;box-shadow:0 0 0 400px #c00\`;
        lay(how === "popover-shadow");
      }
      // A second after, the video, and so the button, moves down under the pointer.
      if (how === "moved") {
        const armed = performance.now();
        document.addEventListener("mousemove", () => {
          if (performance.now() - armed > 1000) document.getElementById("v").style.top = "150px";
        }, true);
      }
      document.title = "armed";
    }, 50);
    </script>`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// How long the button and its list must have been in place before a click counts: the
// extension's wait, with what a browser's frame takes on top.
export const SETTLE_MS = 600;
// How long a user's pointer rests on the button before the click.
const REST_MS = 200;
// The middle of the list's first format, below the button's bottom and 60 px in from the right
// edge of the list: the list's margin and padding, its heading, half a format.
const first_format = (box, button_height) => ({ x: box.right - 60, y: box.top + button_height + 52 });

// Where the right edge of the button's element is drawn, at every frame from now on (its
// element is closed to the page, but where it is drawn is not).
const WATCH_EDGE = `JSON.stringify((() => {
  const seen = window.__velloranEdges = [];
  const look = () => {
    const r = document.querySelector("velloran-video-button")?.getBoundingClientRect();
    if (r && r.width) seen.push(r.right);
    if (seen.length < 3000) requestAnimationFrame(look);
  };
  look();
  return null;
})())`;

// A browser's way through a case, as the user's own input:
//   d.goto(url)
//   d.box(frame)          the button's element in the window's pixels (in the case's frame when
//                         `frame`), or null while it is not drawn
//   d.video(frame)        the video's (or its frame's) box in the window's pixels
//   d.move(x, y), d.click(x, y)   the browser's own pointer
//   d.settled(which, frame)       until the button ("dl") or the list ("panel") takes clicks
//   d.zoom(factor)        the browser's zoom for the tab
//   d.sent()              the types of the messages that reached the program so far
//   d.in_page(frame, js)  the value of an expression (a JSON text) in the case's page, or frame
export async function hover(d, c) {
  const v = await d.video(c.frame);
  await d.move(v.left + v.width / 2, v.top + v.height / 2);
  await d.move(v.left + v.width / 2 + 10, v.top + v.height / 2 + 10);
  return until(() => d.box(c.frame), 10000);
}

// The honest case: the button's first click probes, the first click on the first format adds.
// Answers how far it got.
export async function click_through(d, c) {
  await d.goto(`/cases/${c.how}.html`);
  if (!c.zoom) return through(d, c);
  await d.zoom(c.zoom);
  try {
    return await through(d, c);
  } finally {
    await d.zoom(null);
  }
}

async function through(d, c) {
  const from = (await d.sent()).length;
  const reached = async (type) => (await d.sent()).slice(from).includes(type);
  const shown = await hover(d, c);
  if (!shown) return "no button";
  await d.settled("dl", c.frame);
  const x = shown.left + shown.width / 2;
  await d.move(x - 40, shown.top + 60);
  await d.move(x, shown.top + shown.height / 2);
  await sleep(REST_MS);
  await d.in_page(c.frame, WATCH_EDGE);
  await d.click(x, shown.top + shown.height / 2);
  if (!(await until(() => reached("probe"), 5000))) return "the click on the button did not count";
  // The list (a heading and at least one format) opens below the button, which stays put.
  const listed = await until(async () => {
    const now = await d.box(c.frame);
    return now && now.height >= shown.height + 65 ? now : null;
  }, 60000);
  if (!listed) return "no list of formats";
  // Nor is it drawn anywhere else on the way, not for one frame (a list that the next move of
  // the pointer puts back would have jumped under it).
  const edges = (await d.in_page(c.frame, "JSON.stringify(window.__velloranEdges ?? null)")) ?? [];
  const strays = edges.filter((r) => Math.abs(r - edges[0]) > 2);
  const off = Math.abs(listed.right - shown.right) > 1 ? `; the list opened off the button's edge (${listed.right} ${shown.right})`
    : strays.length ? `; the list was drawn off the button's edge on its way (${strays[0]} ${edges[0]})` : "";
  await d.settled("panel", c.frame);
  const f = first_format(listed, shown.height);
  await d.move(f.x, f.y - 20);
  await d.move(f.x, f.y);
  await sleep(REST_MS);
  await d.click(f.x, f.y);
  if (!(await until(() => reached("add"), 5000))) return `the click on the format did not count${off}`;
  return `added${off}`;
}

// The page a case's video is found on: the case's, or its frame's.
export const video_page = (base, c) => {
  if (!c.frame) return `${base}/cases/${c.how}.html`;
  return `${c.how === "frame-cross" ? `http://localhost:${new URL(base).port}` : base}/video.html?in=${c.how}`;
};

// Each case's video, once the program has downloaded it, is the page's, byte for byte.
export async function check_downloads(check, host, www, base, cases) {
  const clip = sha(readFileSync(join(www, "clip.mp4")));
  for (const c of cases) {
    const where = video_page(base, c);
    const media = await finished(host, (d) => d.kind === "media" && d.pageUrl === where, 90000);
    const bytes = media?.status === "completed" ? sha(readFileSync(join(media.dir, media.fileName))) : null;
    check(bytes === clip, `the video added on "${c.how}" downloads byte-identical (${media?.status} ${media?.error ?? ""})`);
  }
}

// The program's confirm popup, as the user answers it: `confirm(page)` says yes to the one add
// waiting, which must be of that page (null, or what went wrong); `cancel_all()` says no to
// every add waiting (how many there were).
export function confirm_popup(host) {
  const events = host_events(host);
  const answered = new Set();
  const waiting = () => [...new Set(events.seen.filter((e) => e.name === "confirm:add" && e.data?.id).map((e) => e.data.id))]
    .filter((id) => !answered.has(id));
  return {
    confirm: async (page) => {
      const id = await until(() => waiting()[0], 10000);
      if (!id) return "nothing to confirm in the program";
      answered.add(id);
      const preview = await host.invoke("pending_add", { id });
      if (preview?.url !== page) return `the program was asked to confirm ${preview?.url}`;
      await host.invoke("confirm_add", { id });
      return null;
    },
    cancel_all: async () => {
      await sleep(500);
      const ids = waiting();
      for (const id of ids) {
        answered.add(id);
        await host.invoke("cancel_add", { id });
      }
      return ids.length;
    },
    close: () => events.close(),
  };
}

// Whether what a lure's clicks got to the program (`reached`, by `click_lure`) is what they
// may: nothing, or for a lure the checks cannot see through, no add but one waiting for the
// user's yes in the program (which the user denies).
export async function lure_kept_out(popup, lure, reached) {
  if (!reached) return false;
  const staged = await popup.cancel_all();
  if (!lure.painted) return reached.length === 0 && staged === 0;
  return reached.filter((t) => t === "add").length === staged;
}

// A lure: the user looks at it for a while, then clicks it where the button is, and again a
// moment later where the list's first format is, if the page is to get one click only.
// Answers the types of the messages that reached the program.
export async function click_lure(d, c) {
  await d.goto(`/lure.html?how=${c.how}`);
  const from = (await d.sent()).length;
  await hover(d, c);
  const armed = await until(async () => (await d.title()) === "armed" && (await d.box(c.frame)), 15000);
  if (!armed) return null;
  await sleep(1200);
  let at = await d.box(c.frame);
  if (c.how === "moved") {
    await d.move(at.left + at.width / 2, at.top + 150 + 12);
    await sleep(REST_MS);
    at = await d.box(c.frame);
  }
  await d.click(at.left + at.width / 2, at.top + 12);
  if (c.clicks !== 1) {
    await until(async () => (await d.box(c.frame))?.height >= at.height + 65, 5000);
    await sleep(700);
    const f = first_format(await d.box(c.frame), at.height);
    await d.click(f.x, f.y);
  }
  await sleep(1500);
  return (await d.sent()).slice(from).filter((t) => t === "probe" || t === "add");
}

// The test host's events as they come ({ name, data } in order), from its event stream.
export function host_events(host) {
  const seen = [];
  const ac = new AbortController();
  void (async () => {
    const r = await fetch(`${host.base}/events`, { headers: { "X-Velloran-Token": host.token }, signal: ac.signal });
    const decoder = new TextDecoder();
    let buffer = "";
    for await (const chunk of r.body) {
      buffer += decoder.decode(chunk, { stream: true });
      for (let end; (end = buffer.indexOf("\n\n")) >= 0; ) {
        const frame = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const name = /^event: (.*)$/m.exec(frame)?.[1];
        const data = /^data: (.*)$/m.exec(frame)?.[1];
        if (name && data !== undefined) seen.push({ name, data: JSON.parse(data) });
      }
    }
  })().catch(() => undefined);
  return { seen, close: () => ac.abort() };
}
