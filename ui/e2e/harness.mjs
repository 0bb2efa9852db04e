// What the browser runs against velloran-testhost share: their child processes, nginx on
// loopback with a generated configuration, the test host with a home of its own, and Chromium
// that knows the host's token before the page loads.
//
//   const run = new Run("velloran-ui-media-");
//   const site = await run.nginx(www, "types { text/html html; }");
//   const host = await run.testhost(hostbin, page_dir);
//   const browser = await run.browser(host.token);
//   ...
//   await run.finish(browser, "video page run");   // exits with the outcome
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const until = async (fn, timeout = 10000) => {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await Promise.resolve().then(fn).catch(() => false);
    if (v || Date.now() > end) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
};

export const free_port = () =>
  new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

const listens = (port) =>
  new Promise((r) => {
    const s = net.connect(port, "127.0.0.1", () => { s.end(); r(true); });
    s.on("error", () => r(false));
  });

// The first line a child prints that matches `pattern`, within `timeout` ms.
export const first_line = (child, pattern, what, timeout = 20000) =>
  new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`${what} did not start`)), timeout);
    child.stdout.on("data", (d) => {
      text += d;
      for (const line of text.split("\n")) {
        const m = line.match(pattern);
        if (m) {
          clearTimeout(timer);
          resolve(m);
          return;
        }
      }
    });
    child.on("exit", (code) => reject(new Error(`${what} left with ${code}`)));
  });

export class Run {
  constructor(prefix) {
    this.tmp = mkdtempSync(join(tmpdir(), prefix));
    this.children = [];
    this.failures = [];
    process.on("exit", () => this.children.forEach((c) => this.#signal(c, "SIGKILL")));
  }

  check(ok, what) {
    console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
    if (!ok) this.failures.push(what);
    return ok;
  }

  // A part of the run that needs a program the machine lacks: skipped with a word locally, a
  // failure in CI (CI=true), where every part must run.
  skip(what) {
    const ci = ["true", "TRUE", "True", "1", "yes"].includes(process.env.CI ?? "");
    console.log(`${ci ? "FAIL" : "skip"} ${what}`);
    if (ci) this.failures.push(`not run in CI: ${what}`);
  }

  start_child(cmd, args, env = process.env, stdin = "ignore") {
    const child = spawn(cmd, args, { env, stdio: [stdin, "pipe", "pipe"] });
    this.children.push(child);
    child.stderr.on("data", (d) => process.stderr.write(`[${cmd.split("/").pop()}] ${d}`));
    return child;
  }

  #signal(c, sig) {
    if (c.exitCode !== null || c.signalCode !== null || !c.pid) return;
    try {
      process.kill(c.pid, sig);
    } catch {
      // already gone
    }
  }

  // SIGTERM lets the host write its files and leave; whoever is still there after 10 s is killed.
  async stop_children() {
    const left = this.children.filter((c) => c.exitCode === null && c.signalCode === null);
    const gone = left.map((c) => new Promise((r) => c.once("exit", r)));
    left.forEach((c) => this.#signal(c, "SIGTERM"));
    await Promise.race([Promise.all(gone), new Promise((r) => setTimeout(r, 10000))]);
    left.forEach((c) => this.#signal(c, "SIGKILL"));
  }

  // nginx as a non-daemon child serving `www`; `http_extra` goes into its http block and
  // `server_extra` into its server block.
  async nginx(www, http_extra = "", server_extra = "") {
    const ngx = join(this.tmp, "nginx");
    mkdirSync(ngx, { recursive: true });
    const port = await free_port();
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
  ${http_extra}
  server { listen 127.0.0.1:${port}; root ${www}; ${server_extra} }
}
`);
    this.start_child("/usr/sbin/nginx", ["-e", `${ngx}/error.log`, "-p", ngx, "-c", `${ngx}/nginx.conf`]);
    if (!(await until(() => listens(port), 5000))) throw new Error("nginx did not start");
    return `http://127.0.0.1:${port}`;
  }

  // The test host with a home, data and download folder of its own (under `name`, so that a
  // run can start several). `seed(downloads)` gives the downloads file it starts on; `token`
  // lets several hosts share one browser. A fresh host is a first run, whose welcome would
  // cover the main view: it is marked done unless `welcome` is asked for. `bridge` starts the
  // browser bridge too, for the program file in host mode.
  async testhost(hostbin, page_dir, { name = "host", token = randomBytes(18).toString("hex"), seed = null, welcome = false, bridge = false } = {}) {
    const top = join(this.tmp, name);
    const downloads = join(top, "home", "Downloads");
    const data = join(top, "data");
    mkdirSync(downloads, { recursive: true });
    mkdirSync(join(top, "config"));
    writeFileSync(join(top, "config", "user-dirs.dirs"), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
    if (seed) {
      mkdirSync(join(data, "Velloran"), { recursive: true, mode: 0o700 });
      writeFileSync(join(data, "Velloran", "downloads.json"), JSON.stringify(seed(downloads)), { mode: 0o600 });
    }
    const env = {};
    for (const [k, v] of Object.entries(process.env)) {
      if (k.startsWith("XDG_") || k === "HOME" || /_proxy$/i.test(k)) continue;
      env[k] = v;
    }
    Object.assign(env, { HOME: join(top, "home"), XDG_DATA_HOME: data, XDG_CONFIG_HOME: join(top, "config") });
    const child = this.start_child(hostbin, ["--token", token, "--page", page_dir, ...(bridge ? ["--bridge"] : [])], env);
    const [, base] = await first_line(child, /^listening on (http:\/\/127\.0\.0\.1:\d+)/, "the test host");
    const invoke = async (command, args = {}) => {
      const r = await fetch(`${base}/invoke/${command}`, {
        method: "POST", headers: { "X-Velloran-Token": token, "Content-Type": "application/json" }, body: JSON.stringify(args),
      });
      if (!r.ok) throw new Error(`${command}: ${r.status} ${await r.text()}`);
      return r.json();
    };
    if (!welcome) {
      const settings = await invoke("get_settings");
      await invoke("set_settings", { settings: { ...settings, onboardingDone: true } });
    }
    return { base, token, invoke, downloads, data, child, env };
  }

  async browser(token, options = {}) {
    const browser = await chromium.launchPersistentContext(join(this.tmp, "chromium"), {
      executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
      headless: true,
      viewport: { width: 1180, height: 760 },
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync"],
      ...options,
    });
    // The page learns the token from the test before it loads, never from the host.
    await browser.addInitScript((t) => {
      window.__velloranTestHost = { token: t };
    }, token);
    return browser;
  }

  // Closes the browser, stops every child, removes the temp folder and exits with the outcome.
  async finish(browser, name) {
    await browser?.close().catch(() => undefined);
    await this.stop_children();
    rmSync(this.tmp, { recursive: true, force: true });
    console.log(this.failures.length ? `${this.failures.length} check(s) failed` : `${name} passed`);
    process.exit(this.failures.length ? 1 : 0);
  }
}
