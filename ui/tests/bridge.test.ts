// @vitest-environment node
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { CommandApi, update_settings } from "../src/api";
import type { Settings } from "../src/types";
import { http_transport, parse_sse, use_transport, webkit_transport, type Transport } from "../src/bridge";

describe("server-sent event parsing", () => {
  it("splits events, joins data lines, keeps the unfinished tail", () => {
    const seen: [string, string][] = [];
    const tail = parse_sse(": hello\n\nevent: download:upsert\ndata: {\"id\":\ndata: 1}\r\n\r\nevent: downloads:tick\ndata: [", (e, d) => seen.push([e, d]));
    expect(seen).toEqual([["download:upsert", "{\"id\":\n1}"]]);
    expect(tail).toBe("event: downloads:tick\ndata: [");
    parse_sse(tail + "]\n\n", (e, d) => seen.push([e, d]));
    expect(seen[1]).toEqual(["downloads:tick", "[]"]);
  });
});

// A small stand-in for the test host on loopback.
describe("HTTP transport", () => {
  let server: Server;
  let base = "";
  const seen: { path: string; token: string | undefined; body: string }[] = [];
  let events: ServerResponse | null = null;
  beforeAll(async () => {
    server = createServer((req: IncomingMessage, res: ServerResponse) => {
      if (req.headers["x-velloran-token"] !== "t0k") {
        res.writeHead(403).end();
        return;
      }
      if (req.method === "GET" && req.url === "/events") {
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        res.write(": open\n\n");
        events = res;
        return;
      }
      let body = "";
      req.on("data", (c: Buffer) => (body += c));
      req.on("end", () => {
        seen.push({ path: req.url ?? "", token: req.headers["x-velloran-token"] as string, body });
        if (req.url === "/invoke/open_file") res.writeHead(422, { "Content-Type": "application/json" }).end(JSON.stringify("The file is not on disk any more"));
        else res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify({ echo: JSON.parse(body) }));
      });
    });
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => {
    events?.end();
    server.closeAllConnections();
    server.close();
  });

  it("posts commands with the token and hands back the JSON result", async () => {
    const t = http_transport("t0k", base);
    expect(await t.invoke("get_settings", {})).toEqual({ echo: {} });
    expect(seen.at(-1)).toMatchObject({ path: "/invoke/get_settings", token: "t0k" });
  });

  it("turns a 422 into the command's sentence", async () => {
    await expect(http_transport("t0k", base).invoke("open_file", { id: "x" })).rejects.toBe("The file is not on disk any more");
  });

  it("rejects with a sentence when the host refuses the token", async () => {
    await expect(http_transport("wrong", base).invoke("list_downloads", {})).rejects.toBe("Request failed (403)");
  });

  it("delivers events from the stream to their listeners, and stops after unsubscribe", async () => {
    const t = http_transport("t0k", base);
    const got: unknown[] = [];
    const un = await t.listen("download:removed", (p) => got.push(p));
    await vi.waitFor(() => expect(events).not.toBeNull());
    events!.write("event: download:removed\ndata: {\"id\":\"a\"}\n\nevent: other\ndata: 1\n\n");
    await vi.waitFor(() => expect(got).toEqual([{ id: "a" }]));
    un();
    events!.write("event: download:removed\ndata: {\"id\":\"b\"}\n\n");
    await new Promise((r) => setTimeout(r, 100));
    expect(got).toEqual([{ id: "a" }]);
  });
});

describe("WebKit transport", () => {
  it("posts invoke messages and receives events through the global the program calls", async () => {
    const posted: unknown[] = [];
    const t = webkit_transport({ postMessage: async (m) => (posted.push(m), '{"rows":[1,2],"name":"a"}') });
    // The program answers with JSON text; the page gets the value.
    expect(await t.invoke("pause", { id: "a" })).toEqual({ rows: [1, 2], name: "a" });
    expect(posted[0]).toEqual({ kind: "invoke", command: "pause", args: { id: "a" } });
    const got: unknown[] = [];
    await t.listen("quota:reached", (p) => got.push(p));
    (globalThis as unknown as { __velloranEmit: (e: string, p: unknown) => void }).__velloranEmit("quota:reached", { mb: 1, hours: 2 });
    expect(got).toEqual([{ mb: 1, hours: 2 }]);
    // An answer that is not JSON fails the call with a sentence, not a parser's message.
    const broken = webkit_transport({ postMessage: async () => '{"rows":[1,' });
    await expect(broken.invoke("pause", { id: "a" })).rejects.toBe("The program's answer could not be read");
  });

  it("a route sent before the popup's view listens reaches it, the latest one; other events are not kept", async () => {
    const t = webkit_transport({ postMessage: async () => "null" });
    const emit = (globalThis as unknown as { __velloranEmit: (e: string, p: unknown) => void }).__velloranEmit;
    // The page has loaded, its view has not subscribed yet: two completions re-route it.
    emit("popup:route", "done?id=second");
    emit("popup:route", "done?id=third");
    emit("download:upsert", { id: "x" });
    const routes: unknown[] = [];
    const upserts: unknown[] = [];
    const un = await t.listen("popup:route", (p) => routes.push(p));
    await t.listen("download:upsert", (p) => upserts.push(p));
    expect(routes).toEqual(["done?id=third"]);
    expect(upserts).toEqual([]);
    // Handed over once: a later listener does not get it again; heard routes are not kept.
    emit("popup:route", "done?id=fourth");
    un();
    const later: unknown[] = [];
    await t.listen("popup:route", (p) => later.push(p));
    expect(routes).toEqual(["done?id=third", "done?id=fourth"]);
    expect(later).toEqual([]);
  });

  it("events the program sent before the bridge started are handed on in order; a route among them waits for its view", async () => {
    const g = globalThis as unknown as { __velloranEarly?: [string, unknown][] };
    g.__velloranEarly = [["popup:route", "done?id=b"], ["quota:reached", { mb: 1 }], ["popup:route", "done?id=c"]];
    const t = webkit_transport({ postMessage: async () => "null" });
    expect(g.__velloranEarly).toBeUndefined();
    const routes: unknown[] = [];
    await t.listen("popup:route", (p) => routes.push(p));
    expect(routes).toEqual(["done?id=c"]);
  });

  it("fetches the whole list from the page's own address, and falls back to a message", async () => {
    type Fetched = [string, RequestInit | undefined];
    const answer = (status: number, body: string) => async () => new Response(body, { status });
    const cases: [string, () => Promise<Response>, string | unknown[]][] = [
      ["answered", answer(200, '[{"id":"a"}]'), [{ id: "a" }]],
      ["refused with the command's sentence", answer(500, "The list could not be read"), "The list could not be read"],
      ["refused without a sentence", answer(500, ""), "The program's answer could not be read"],
      ["not JSON", answer(200, '[{"id":'), "The program's answer could not be read"],
      ["unreachable: the message path answers", async () => { throw new TypeError("Load failed"); }, [{ id: "m" }]],
    ];
    for (const [name, reply, expected] of cases) {
      const fetched: Fetched[] = [];
      const posted: unknown[] = [];
      const t = webkit_transport(
        { postMessage: async (m) => (posted.push(m), '[{"id":"m"}]') },
        (async (url: string, init?: RequestInit) => (fetched.push([url, init]), reply())) as typeof fetch,
      );
      const result = t.invoke("list_downloads", {});
      if (typeof expected === "string") await expect(result, name).rejects.toBe(expected);
      else expect(await result, name).toEqual(expected);
      expect(fetched, name).toEqual([["/call/list_downloads", { cache: "no-store" }]]);
      expect(posted.length, name).toBe(name.startsWith("unreachable") ? 1 : 0);
    }
    // A filtered list has arguments: it goes as a message.
    const fetched: string[] = [];
    const t = webkit_transport({ postMessage: async () => "[]" }, (async (u: string) => (fetched.push(u), new Response("[]"))) as typeof fetch);
    expect(await t.invoke("list_downloads", { ids: ["a"], statuses: null })).toEqual([]);
    expect(fetched).toEqual([]);
  });
});

describe("command table", () => {
  const sent: [string, Record<string, unknown>][] = [];
  const fake: Transport = {
    invoke: async (c, a) => (sent.push([c, a]), null),
    listen: async () => () => undefined,
    window_op: () => undefined,
    open_dialog: async () => null,
    save_dialog: async () => null,
  };
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ["probe without options", () => CommandApi.probe("u"), "probe_link", { url: "u", pageUrl: null, forceFile: null }],
    ["probe as file", () => CommandApi.probe("u", null, true), "probe_link", { url: "u", pageUrl: null, forceFile: true }],
    ["verify with empty expected", () => CommandApi.verify("i", "md5", ""), "verify", { id: "i", algo: "md5", expected: null }],
    ["confirm with defaults", () => CommandApi.confirmAdd("i", "/d", false), "confirm_add", { id: "i", dir: "/d", startPaused: false, fileName: null, description: null, rememberDir: false }],
    ["export all", () => CommandApi.exportList("/p"), "export_list", { path: "/p", ids: null }],
    ["fit rounds", () => CommandApi.fitWindow(101.6), "fit_window", { height: 102 }],
    ["pick folder", () => CommandApi.pickFolder(), "pick_folder", { start: null }],
    ["list", () => CommandApi.list(), "list_downloads", {}],
    ["list by id", () => CommandApi.listWhere({ ids: ["a"] }), "list_downloads", { ids: ["a"], statuses: null }],
    ["list by status", () => CommandApi.listWhere({ statuses: ["paused"] }), "list_downloads", { ids: null, statuses: ["paused"] }],
    ["remove", () => CommandApi.remove("i", true), "remove", { id: "i", deleteFile: true }],
  ])("%s", async (_n, call, command, args) => {
    use_transport(fake);
    await call();
    expect(sent.at(-1)).toEqual([command, args]);
    use_transport(null);
  });
});

describe("writing the settings back", () => {
  it("reads the current record and changes only what the user changed", async () => {
    const stored = { downloadDir: "/d", speedLimitKbps: 0, theme: "light", onboardingDone: true, schedule: { enabled: true, startMinute: 1, stopMinute: 2, days: [], whenDone: "none" }, maxParallel: 7 };
    const api = { getSettings: vi.fn(async (): Promise<Settings> => ({ ...stored })), setSettings: vi.fn(async (s: Settings) => s) };
    const out = await update_settings(api, { theme: "dark" });
    expect(api.setSettings).toHaveBeenCalledWith({ ...stored, theme: "dark" });
    expect(out.maxParallel).toBe(7);
  });
});
