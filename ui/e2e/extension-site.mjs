// What the browser runs of the shipped extension share: a site on 127.0.0.1 whose files are
// served only to callers that bring the page's cookie and the page as referrer (so a copy the
// program makes proves that the extension handed both over), and the test host set up with the
// capture settings those runs expect.
//
//   const site = await extension_site(run.tmp);
//   site.page_url, site.files[name], site.base, site.www (extra files), site.auto(id)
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

// Pages that try to have the Download button clicked while the user sees something else (a
// "Click to play" of the page's own) where it is. The page's attempts on the button's own element
// (`undone`) are undone by the extension, so the button stays in sight; the others draw the whole
// page faint, filtered, or lay the lure over the button (at the top of the stacking order or on
// the top layer, letting clicks through), and there a click on the button must not count. Each
// page's title turns "armed" once the button has shown and the page has done its work.
export const LURES = [
  { how: "rule", undone: true },
  { how: "opacity" },
  { how: "filter" },
  { how: "cover" },
  { how: "popover" },
];

export function write_lure_pages(www) {
  writeFileSync(join(www, "lure.html"), `<!doctype html><title>Lure</title><body style="margin:0">
    <style id="rule"></style>
    <video src="clip.mp4" width="640" height="360"></video>
    <script>
    const how = new URLSearchParams(location.search).get("how");
    document.getElementById("rule").textContent = {
      rule: "velloran-video-button { opacity: 0 !important; visibility: hidden !important; filter: opacity(0) !important; clip-path: inset(50%) !important }",
      opacity: "html { opacity: 0.05 }",
      filter: "html { filter: opacity(0) }",
    }[how] ?? "";
    const wait = setInterval(() => {
      const host = document.querySelector("velloran-video-button");
      const r = host?.getBoundingClientRect();
      if (!r || r.width === 0) return;
      clearInterval(wait);
      if (how === "rule") {
        host.style.setProperty("opacity", "0", "important");
        const faint = document.createElement("div");
        faint.style.opacity = "0";
        document.body.append(faint);
        faint.append(host);
      }
      if (how === "cover" || how === "popover") {
        const lure = document.createElement("div");
        lure.textContent = "Click to play";
        lure.style.cssText = "position:fixed;margin:0;border:0;padding:0;background:#c00;color:#fff;pointer-events:none;z-index:2147483647;" +
          \`left:\${r.left - 20}px;top:\${r.top - 20}px;width:\${r.width + 40}px;height:\${r.height + 300}px\`;
        if (how === "popover") {
          lure.popover = "manual";
          document.body.append(lure);
          lure.showPopover();
        } else {
          document.documentElement.append(lure);
        }
      }
      document.title = "armed";
    }, 50);
    </script>`);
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
