// The browser's extension interface and the one way to reach the program. Firefox offers the
// promise-based `browser`, Chromium `chrome` (promise-based too since Manifest V3); both are
// used through the same calls.

export const ext: typeof chrome = (globalThis as unknown as { browser?: typeof chrome }).browser ?? chrome;

// The toolbar button: `action` in Manifest V3, `browserAction` in Firefox's Manifest V2 build.
export const toolbar: typeof chrome.action =
  ext.action ?? (ext as unknown as { browserAction: typeof chrome.action }).browserAction;

export const HOST = "com.velloran.host";

// The program's showVideoButton as last answered, in the extension's local storage, where the
// content script reads it without asking the program.
export const VIDEO_BUTTON_KEY = "showVideoButton";

export type Reply = { ok: true; [key: string]: unknown } | { ok: false; error: string; [key: string]: unknown };

// A failed reply that came from the browser itself, not from the program's host: the browser
// could not find the host or could not talk to it. Such a reply carries `unreachable: true`.
export const unreachable = (reply: Reply): boolean => !reply.ok && reply.unreachable === true;

// Said when the browser cannot start the program's messaging host at all: the program is not
// installed, or it never ran for this browser and so never registered itself.
export const NOT_CONNECTED = "Velloran is not connected to this browser";

// One message through the program's messaging host. Never throws: a browser error becomes an
// error reply, so every caller has exactly one failure path.
export async function send(message: Record<string, unknown>): Promise<Reply> {
  try {
    const reply: unknown = await ext.runtime.sendNativeMessage(HOST, message);
    if (typeof reply === "object" && reply !== null && typeof (reply as { ok?: unknown }).ok === "boolean") {
      const r = reply as Reply;
      if (!r.ok && typeof r.error !== "string") return { ...r, ok: false, error: "Velloran refused the request" };
      return r;
    }
    return { ok: false, error: "Velloran gave no answer" };
  } catch (e) {
    const text = e instanceof Error ? e.message : String(e);
    return {
      ok: false,
      error: /not found|no such native application/i.test(text) ? NOT_CONNECTED : text,
      unreachable: true,
    };
  }
}
