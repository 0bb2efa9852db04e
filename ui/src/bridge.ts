// The only module that knows how the page reaches the native side. It picks one transport:
// the program's WebKit message handler, HTTP to the test host (when the test's launch set a
// token), or an in-page mock (unit tests and the development preview).

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}
export interface SaveDialogOptions { defaultPath?: string; filters?: { name: string; extensions: string[] }[] }

// overlay_open, overlay_closed: a dialog or a menu of the page covers it, or no longer does.
export type WindowOp = "minimize" | "toggle_maximize" | "close" | "start_dragging" | "overlay_open" | "overlay_closed";

// What a file drag over the window reports: enter, over, leave, or drop with the dropped paths.
export interface FileDragEvent { type: "enter" | "over" | "leave" | "drop"; paths?: string[] }

export interface Transport {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
  window_op(op: WindowOp): void;
  open_dialog(options: OpenDialogOptions): Promise<string | string[] | null>;
  save_dialog(options: SaveDialogOptions): Promise<string | null>;
}

// Events that wait for their first listener when none is there yet: a popup given new routes
// while its page was still starting (the first completions of a burst) shows the latest of
// them once its view listens, instead of the one in its address.
const KEPT_UNTIL_HEARD: ReadonlySet<string> = new Set(["popup:route"]);

// Events pushed by the native side, fanned out to the page's listeners.
class EventHub {
  private handlers = new Map<string, Set<EventHandler>>();
  private unheard = new Map<string, unknown>();
  add(event: string, handler: EventHandler): Unlisten {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler);
    if (this.unheard.has(event)) {
      const payload = this.unheard.get(event);
      this.unheard.delete(event);
      this.call(event, handler, payload);
    }
    return () => {
      set.delete(handler);
    };
  }
  emit(event: string, payload: unknown): void {
    const listeners = [...(this.handlers.get(event) ?? [])];
    if (!listeners.length && KEPT_UNTIL_HEARD.has(event)) this.unheard.set(event, payload);
    for (const h of listeners) this.call(event, h, payload);
  }
  private call(event: string, h: EventHandler, payload: unknown): void {
    try {
      h(payload);
    } catch (e) {
      console.error(`handler of ${event} failed`, e);
    }
  }
}

interface WebKitHandler { postMessage(message: unknown): Promise<unknown> }
interface BridgeGlobals {
  webkit?: { messageHandlers?: { velloran?: WebKitHandler } };
  __velloranEmit?: (event: string, payload: unknown) => void;
  __velloranEarly?: [string, unknown][];
  __velloranTestHost?: { token: string; base?: string };
  __velloranMock?: Transport;
}
const globals = (): BridgeGlobals => globalThis as unknown as BridgeGlobals;

const UNREADABLE = "The program's answer could not be read";

// Commands without arguments whose answers can run to megabytes: fetched from the page's own
// address, they cross from the program as bytes instead of as a script string.
const FETCHED = new Set(["list_downloads"]);

// The program answers each message through the same call, with the value as JSON text (parsed
// here: much faster than a structured value for a long list); a rejected reply carries the
// command's sentence.
export function webkit_transport(handler: WebKitHandler, fetcher: typeof fetch = (...a) => fetch(...a)): Transport {
  const hub = new EventHub();
  globals().__velloranEmit = (event, payload) => hub.emit(event, payload);
  // Events the program sent before this bridge was there, in their order.
  const early = globals().__velloranEarly ?? [];
  delete globals().__velloranEarly;
  for (const [event, payload] of early) hub.emit(event, payload);
  const post = async (message: Record<string, unknown>) => {
    const answer = await handler.postMessage(message);
    if (typeof answer !== "string") return answer;
    try {
      return JSON.parse(answer) as unknown;
    } catch {
      throw UNREADABLE;
    }
  };
  const invoke = async (command: string, args: Record<string, unknown> | undefined) => {
    if (!FETCHED.has(command) || Object.keys(args ?? {}).length > 0) return post({ kind: "invoke", command, args });
    let response: Response;
    try {
      response = await fetcher(`/call/${command}`, { cache: "no-store" });
    } catch {
      // The address could not be reached at all: the message path answers the same.
      return post({ kind: "invoke", command, args });
    }
    if (!response.ok) throw (await response.text().catch(() => "")) || UNREADABLE;
    try {
      return (await response.json()) as unknown;
    } catch {
      throw UNREADABLE;
    }
  };
  return {
    invoke,
    listen: async (event, h) => hub.add(event, h),
    window_op: (op) => {
      void post({ kind: "window", op }).catch(() => undefined);
    },
    open_dialog: async (options) => (await post({ kind: "open_dialog", options })) as string | string[] | null,
    save_dialog: async (options) => (await post({ kind: "save_dialog", options })) as string | null,
  };
}

// Splits a server-sent event stream into events; gives back the unfinished tail.
export function parse_sse(buffer: string, emit: (event: string, data: string) => void): string {
  const blocks = buffer.replace(/\r\n/g, "\n").split("\n\n");
  const tail = blocks.pop() ?? "";
  for (const block of blocks) {
    let event = "message";
    const data: string[] = [];
    for (const line of block.split("\n")) {
      if (line.startsWith(":")) continue;
      const colon = line.indexOf(":");
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? "" : line.slice(colon + 1);
      if (value.startsWith(" ")) value = value.slice(1);
      if (field === "event") event = value;
      else if (field === "data") data.push(value);
    }
    if (data.length) emit(event, data.join("\n"));
  }
  return tail;
}

// The test host: commands over POST, events over one server-sent event stream. The stream is
// read with fetch because the token travels in a header, never in the address.
export function http_transport(token: string, base = ""): Transport {
  const hub = new EventHub();
  let started = false;
  const headers = { "X-Velloran-Token": token };
  // A page loaded from the host as /?window=<label> speaks for that window.
  const label = new URLSearchParams(globalThis.location?.search ?? "").get("window");
  const as_window = label ? `?window=${encodeURIComponent(label)}` : "";
  const start_stream = async () => {
    for (;;) {
      try {
        const response = await fetch(`${base}/events`, { headers: { ...headers, Accept: "text/event-stream" } });
        if (!response.body) return;
        const reader = response.body.getReader();
        const decoder = new TextDecoder();
        let buffer = "";
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffer = parse_sse(buffer + decoder.decode(value, { stream: true }), (event, data) => {
            let payload: unknown = data;
            try {
              payload = JSON.parse(data);
            } catch {
              // a payload that is not JSON is handed over as text
            }
            hub.emit(event, payload);
          });
        }
      } catch {
        // the host went away for a moment; try again below
      }
      await new Promise((r) => setTimeout(r, 500));
    }
  };
  const post = async (path: string, body: unknown): Promise<unknown> => {
    const response = await fetch(`${base}${path}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", ...headers },
      body: JSON.stringify(body),
    });
    const text = await response.text();
    let value: unknown = null;
    try {
      value = text ? JSON.parse(text) : null;
    } catch {
      value = text;
    }
    if (response.status === 200) return value;
    throw typeof value === "string" ? value : `Request failed (${response.status})`;
  };
  return {
    invoke: (command, args) => post(`/invoke/${command}${as_window}`, args),
    listen: async (event, h) => {
      if (!started) {
        started = true;
        void start_stream();
      }
      return hub.add(event, h);
    },
    // A test host has no native window to act on.
    window_op: () => undefined,
    open_dialog: async (options) => (await post("/dialog/open", options)) as string | string[] | null,
    save_dialog: async (options) => (await post("/dialog/save", options)) as string | null,
  };
}

let chosen: Transport | null = null;

export function transport(): Transport {
  if (chosen) return chosen;
  const g = globals();
  const handler = g.webkit?.messageHandlers?.velloran;
  if (handler) chosen = webkit_transport(handler);
  else if (g.__velloranTestHost?.token) chosen = http_transport(g.__velloranTestHost.token, g.__velloranTestHost.base ?? "");
  else if (g.__velloranMock) chosen = g.__velloranMock;
  else throw new Error("No bridge to the program");
  return chosen;
}

// Tests install their own transport.
export function use_transport(t: Transport | null): void {
  chosen = t;
}

export const invoke = (command: string, args: Record<string, unknown> = {}): Promise<unknown> =>
  transport().invoke(command, args);

// Subscribes to the named event; gives back the pending unsubscribe operation.
export const listen_event = (event: string, handler: EventHandler): Promise<Unlisten> =>
  transport().listen(event, handler);

export const window_op = (op: WindowOp): void => transport().window_op(op);
export const open_dialog = (options: OpenDialogOptions) => transport().open_dialog(options);
export const save_dialog = (options: SaveDialogOptions) => transport().save_dialog(options);

// File drags reported by the native window arrive as the "window:file-drag" event.
export const on_file_drag = (handler: (e: FileDragEvent) => void): Promise<Unlisten> =>
  listen_event("window:file-drag", (p) => handler(p as FileDragEvent));
