// A minimal stand-in for the test host, on loopback: serves the real build from dist/ and answers
// a few commands and an event stream, checking the token on every call. It lets the smoke run
// drive the production page over its HTTP transport before the real test host exists.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

export async function start_stand_in_host(dist, token) {
  const calls = [];
  const streams = new Set();
  const now = Date.now();
  const rows = [
    { id: "h1", kind: "http", url: "http://127.0.0.1/h1.iso", pageUrl: null, title: "", fileName: "host-file.iso", dir: "/tmp", category: "Programs", status: "downloading", total: 1000, done: 100, speed: 50, eta: 18, connections: 2, maxConnections: 8, resumable: true, segments: [], error: null, createdAt: now, finishedAt: null, queue: "main", description: "", checksum: null, media: null, peers: null, thumbnail: null },
  ];
  const settings = { downloadDir: "/tmp", speedLimitKbps: 0, theme: "light", onboardingDone: true, schedule: { enabled: false, startMinute: 0, stopMinute: 0, days: [], whenDone: "none" } };
  const emit = (event, payload) => {
    for (const s of streams) s.write(`event: ${event}\ndata: ${JSON.stringify(payload)}\n\n`);
  };
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname === "/events" || url.pathname.startsWith("/invoke/")) {
      if (req.headers["x-velloran-token"] !== token || url.search.includes(token)) {
        res.writeHead(403).end();
        return;
      }
    }
    if (url.pathname === "/events") {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      res.write(": open\n\n");
      streams.add(res);
      req.on("close", () => streams.delete(res));
      return;
    }
    if (url.pathname.startsWith("/invoke/")) {
      let body = "";
      for await (const chunk of req) body += chunk;
      const command = url.pathname.slice("/invoke/".length);
      const args = JSON.parse(body || "{}");
      calls.push([command, args]);
      const reply = (status, value) => res.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(value));
      const row = rows.find((r) => r.id === args.id);
      switch (command) {
        case "list_downloads": return reply(200, rows);
        case "get_settings": return reply(200, settings);
        case "pause":
          if (!row) return reply(422, "Download not found");
          Object.assign(row, { status: "paused", speed: 0 });
          emit("download:upsert", row);
          return reply(200, null);
        case "open_file": return reply(422, "The file is not on disk any more");
        default: return reply(422, `unknown command ${command}`);
      }
    }
    const path = normalize(url.pathname === "/" ? "/index.html" : url.pathname);
    try {
      const data = await readFile(join(dist, path));
      res.writeHead(200, { "Content-Type": TYPES[extname(path)] ?? "application/octet-stream" }).end(data);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    calls,
    emit,
    close: () => {
      for (const s of streams) s.end();
      server.closeAllConnections();
      server.close();
    },
  };
}
