// The extension's background: takes over the browser's downloads, serves the context menu and
// the video button, and keeps the last problem on the toolbar button. It decides nothing the
// program's settings decide, and it never drops a download of the browser's before the program
// has answered ok.
import { VIDEO_BUTTON_KEY, ext, send, toolbar, type Reply } from "./api.js";
import {
  baseName,
  cookieHeader,
  cookieJar,
  mediaChoice,
  readSettings,
  takesOver,
  type CaptureSettings,
  type FormatOption,
} from "./rules.js";

const isWeb = (u: string | undefined): u is string => !!u && /^https?:/i.test(u);

// ---- capture settings -------------------------------------------------------------------------

// Asked afresh for every download, so a setting changed in the program applies to the next one;
// downloads that start together share one question. Every answer also refreshes the copy of
// showVideoButton that the video button reads, so that hovering a video never needs the program.
let asking: Promise<CaptureSettings | null> | null = null;

function captureSettings(): Promise<CaptureSettings | null> {
  asking ??= send({ type: "settings" })
    .then((reply) => {
      const settings = readSettings(reply);
      if (settings) void ext.storage.local.set({ [VIDEO_BUTTON_KEY]: settings.showVideoButton }).catch(() => undefined);
      return settings;
    })
    .finally(() => {
      asking = null;
    });
  return asking;
}

// After the program answered a request of the user's, it is running: its settings cost nothing.
function refreshSettings(reply: Reply): Reply {
  if (reply.ok) void captureSettings();
  return reply;
}

// ---- requests the browser made with POST ------------------------------------------------------

// A download that answers a form sent with POST (a generated report, say) cannot be fetched again
// with GET, so it stays with the browser. The browser's download item does not carry the method:
// the addresses of recent POST navigations are kept for the downloads that follow them.
const POSTED_KEEP_MS = 120_000;
const posted = new Map<string, number>();

function notePosted(url: string): void {
  const now = Date.now();
  for (const [u, at] of posted) if (now - at > POSTED_KEEP_MS) posted.delete(u);
  posted.set(url, now);
}

function wasPosted(...urls: (string | undefined)[]): boolean {
  const now = Date.now();
  return urls.some((u) => !!u && now - (posted.get(u) ?? -Infinity) <= POSTED_KEEP_MS);
}

ext.webRequest.onBeforeRequest.addListener(
  (details) => {
    if (details.method === "POST") notePosted(details.url);
    return undefined;
  },
  { urls: ["http://*/*", "https://*/*"], types: ["main_frame", "sub_frame"] },
);

// ---- the "add" message ------------------------------------------------------------------------

interface AddFields {
  url: string;
  mode?: "confirm";
  pageUrl?: string;
  referrer?: string;
  title?: string;
  fileName?: string;
  fileSize?: number;
  thumbnail?: string;
  format?: string;
  formatLabel?: string;
  audioFormat?: string;
  audioKbps?: number;
}

// The browser's cookies for a link, from the cookie store the request belongs to (a Firefox
// container has one of its own): the Cookie header the program sends with the download and the
// list the video engine reads. Nothing when the store cannot be read or holds none.
async function cookiesFor(
  url: string,
  storeId?: string,
): Promise<{ cookies?: string; cookieJar?: ReturnType<typeof cookieJar> }> {
  try {
    const list = await ext.cookies.getAll(storeId ? { url, storeId } : { url });
    return list.length ? { cookies: cookieHeader(list), cookieJar: cookieJar(list) } : {};
  } catch {
    return {};
  }
}

// Firefox names the cookie store of a tab and of a download; Chromium has one store outside
// private windows, whose requests never get here.
const storeOf = (o: object | undefined): string | undefined => {
  const id = (o as { cookieStoreId?: unknown } | undefined)?.cookieStoreId;
  return typeof id === "string" && id ? id : undefined;
};

// Never with mode "direct": whether the user confirms each download is the program's setting,
// which mode "confirm" can only make stricter.
async function add(fields: AddFields, storeId?: string): Promise<Reply> {
  const message: Record<string, unknown> = { type: "add", userAgent: navigator.userAgent };
  for (const [key, value] of Object.entries(fields)) if (value !== undefined && value !== "") message[key] = value;
  Object.assign(message, await cookiesFor(fields.url, storeId));
  return send(message);
}

const PRIVATE = "Downloads from private windows stay with the browser";

// ---- problems shown on the toolbar button -----------------------------------------------------

let lastProblem: string | null = null;

// What the user asked for and did not get is shown on the toolbar button until its popup opens.
function report(reply: Reply): Reply {
  if (reply.ok) return reply;
  lastProblem = reply.error;
  void toolbar.setBadgeBackgroundColor({ color: "#d93025" });
  void toolbar.setBadgeText({ text: "!" });
  void toolbar.setTitle({ title: `Velloran: ${reply.error}` });
  return reply;
}

// A request of the user's that went nowhere: besides the mark on the toolbar button (which a
// fresh profile keeps inside the browser's extensions menu, out of sight), its popup opens and
// says why.
function tell(reply: Reply): Reply {
  if (reply.ok) return reply;
  report(reply);
  const open = (toolbar as unknown as { openPopup?: () => Promise<void> }).openPopup;
  if (open) void Promise.resolve().then(() => open.call(toolbar)).catch(() => undefined);
  return reply;
}

function takeProblem(): string | null {
  const problem = lastProblem;
  lastProblem = null;
  void toolbar.setBadgeText({ text: "" });
  void toolbar.setTitle({ title: "Velloran" });
  return problem;
}

// ---- taking over the browser's downloads ------------------------------------------------------

interface BrowserDownload {
  id: number;
  incognito?: boolean;
  cookieStoreId?: string;
  url: string;
  finalUrl?: string;
  referrer?: string;
  filename?: string;
  totalBytes?: number;
  fileSize?: number;
  byExtensionId?: string;
}

// Hands one browser download to the program when the settings take it. True once the program
// has answered ok, and only then may the caller remove the browser's own download.
// `stillRunning` is asked just before the hand-over: a download the browser has meanwhile
// finished stays the browser's.
async function offer(
  item: BrowserDownload,
  stillRunning: () => Promise<boolean> = async () => true,
  sizeLater: () => Promise<number | undefined> = async () => undefined,
): Promise<boolean> {
  // Saves started by extensions (ours or another's), links the program cannot fetch (blob:,
  // data:, file:), answers to a POST and everything of a private window stay with the browser.
  if (item.byExtensionId || item.incognito) return false;
  const url = isWeb(item.finalUrl) ? item.finalUrl : item.url;
  if (!isWeb(url) || wasPosted(item.url, item.finalUrl)) return false;
  const settings = await captureSettings();
  if (!settings) return false;
  const pageUrl = isWeb(item.referrer) ? item.referrer : undefined;
  const fileName = item.filename ? baseName(item.filename) : undefined;
  if (!takesOver(settings, { url, pageUrl, fileName })) return false;
  const size = [item.totalBytes, item.fileSize].find((n) => typeof n === "number" && n > 0) ?? (await sizeLater());
  if (!(await stillRunning())) return false;
  const reply = await add({ url, pageUrl, referrer: pageUrl, fileName, fileSize: size }, storeOf(item));
  return reply.ok;
}

async function removeDownload(id: number): Promise<void> {
  await ext.downloads.cancel(id).catch(() => undefined);
  await ext.downloads.erase({ id }).catch(() => undefined);
}

const determining = (ext.downloads as Partial<typeof chrome.downloads>).onDeterminingFilename;
if (determining) {
  // Chromium holds a download until its file name is settled, so it cannot finish, nor appear
  // as saved, while the program is being asked. Whatever happens, the browser gets its answer.
  determining.addListener((item, suggest) => {
    offer(item)
      .then((taken) => (taken ? removeDownload(item.id) : undefined))
      .catch(() => undefined)
      .finally(() => {
        try {
          suggest();
        } catch {
          // the download is gone already
        }
      });
    return true;
  });
} else {
  // Firefox creates the download before the server's answer has given its length, and learns
  // the length a moment later: it is waited for (briefly; a server may not send one), so that
  // the program knows the size as it does from Chromium.
  const SIZE_WAIT_MS = 3000;
  const sizeOf = async (id: number): Promise<number | undefined> => {
    const end = Date.now() + SIZE_WAIT_MS;
    for (;;) {
      const now = (await ext.downloads.search({ id }))[0];
      if (!now || now.state !== "in_progress") return undefined;
      if (now.totalBytes > 0) return now.totalBytes;
      if (now.bytesReceived > 0 || Date.now() >= end) return undefined;
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  // Firefox has no such hold, and a download paused and resumed there leaves its first partial
  // file behind: the download runs on while the program is asked. One that finished
  // before the program could be asked stays the browser's; one that finished after the program
  // said ok is the program's, so the browser's copy goes.
  ext.downloads.onCreated.addListener(async (item) => {
    if (item.state !== "in_progress") return;
    const state = async () => (await ext.downloads.search({ id: item.id }))[0]?.state;
    const taken = await offer(item, async () => (await state()) === "in_progress", () => sizeOf(item.id)).catch(() => false);
    if (!taken) return;
    // Only cancelled, not erased: Firefox removes the partial file and the empty placeholder
    // after its cancel has answered, and a download erased from its list meanwhile may leave
    // both in the user's folder. The list keeps a cancelled entry instead.
    if ((await state()) === "complete") await ext.downloads.removeFile(item.id).catch(() => undefined);
    await ext.downloads.cancel(item.id).catch(() => undefined);
  });
}

// ---- "Download with Velloran" -----------------------------------------------------------------

const MENU_ID = "velloran-download";

interface MenuClick {
  linkUrl?: string;
  srcUrl?: string;
  frameUrl?: string;
  pageUrl?: string;
}

// The link under the pointer, else the picture's or the media's own address; a video played
// from a blob: address is fetched through its page, which the program probes as a video page.
async function downloadWithVelloran(info: MenuClick, tab?: chrome.tabs.Tab): Promise<Reply> {
  if (tab?.incognito) return tell({ ok: false, error: PRIVATE });
  const page = isWeb(info.frameUrl) ? info.frameUrl : isWeb(info.pageUrl) ? info.pageUrl : undefined;
  const url = [info.linkUrl, info.srcUrl, page].find(isWeb);
  if (!url) return tell({ ok: false, error: "This link cannot be downloaded" });
  return tell(refreshSettings(await add({ url, pageUrl: page, referrer: page }, storeOf(tab))));
}

void ext.contextMenus.removeAll().then(() => {
  ext.contextMenus.create({ id: MENU_ID, title: "Download with Velloran", contexts: ["link", "image", "video", "audio"] });
});
ext.contextMenus.onClicked.addListener((info, tab) => {
  if (info.menuItemId === MENU_ID) void downloadWithVelloran(info, tab);
});

// ---- the video button -------------------------------------------------------------------------

// Where a video button asks from: a tab, the frame in it and that frame's page as the browser
// knows them (the top frame's page is the tab's). A frame's page is probed with the tab's page
// as its referrer, as the player embedded there is fetched.
interface Asker {
  tab: chrome.tabs.Tab & { id: number; url: string };
  frameId: number;
  page: string;
}
const topPage = (a: Asker): string | undefined => (a.frameId === 0 ? undefined : a.tab.url);

// What the program's probe found for a frame's page. The button's add may only name that page or
// the video the probe found there, and only a format of the probe's list; title and picture come
// from here too. Kept in the session store, which pages cannot read, so that a worker woken
// again after the user took a while to choose still has it.
interface Probed {
  page: string;
  top?: string;
  url: string;
  title?: string;
  thumbnail?: string;
  formats: FormatOption[];
}

const probedKey = (tabId: number, frameId: number) => `probed:${tabId}:${frameId}`;
const session = ext.storage.session;

async function keepProbed(a: Asker, probed: Probed): Promise<void> {
  await session.set({ [probedKey(a.tab.id, a.frameId)]: probed }).catch(() => undefined);
}

async function probedFor(a: Asker): Promise<Probed | undefined> {
  const key = probedKey(a.tab.id, a.frameId);
  const got = await session.get(key).catch(() => ({}) as Record<string, unknown>);
  return got[key] as Probed | undefined;
}

ext.tabs.onRemoved.addListener(async (tabId) => {
  const all = await session.get(null).catch(() => ({}) as Record<string, unknown>);
  const mine = Object.keys(all).filter((k) => k.startsWith(`probed:${tabId}:`));
  if (mine.length) await session.remove(mine).catch(() => undefined);
});

const NOT_THIS_PAGE = "Refused: the request does not belong to this page";
const withoutFragment = (u: string) => u.split("#", 1)[0];
const samePage = (a: string | undefined, b: string | undefined) => (a === undefined ? b === undefined : b !== undefined && withoutFragment(a) === withoutFragment(b));

// Firefox cannot tell a page's script what is painted over an element, so there a page can
// draw over the button in ways no check finds. The button's adds there, and those of a click
// that the content script could only check itself, are confirmed in the program's own window,
// which no page can paint over.
const paintUnseen = typeof (ext.runtime as unknown as { getBrowserInfo?: unknown }).getBrowserInfo === "function";

// Where what is painted is unseen, a frame's button counts only while the frame, and each frame
// that holds it, is drawn plainly and uncovered where the button is: the frame that holds it
// answers, with the same part in its own pixels and its own id, up to the top.
const FRAME_HIDDEN = "Refused: the video's frame is hidden or covered on this page";
async function frameInSight(a: Asker, area: unknown): Promise<boolean> {
  if (!paintUnseen || a.frameId === 0) return true;
  let frameId = a.frameId;
  for (let depth = 0; depth < 16 && frameId !== 0; depth++) {
    const answer = (await ext.tabs.sendMessage(a.tab.id, { kind: "frame-shown", frameId, area }).catch(() => undefined)) as
      | { shown?: unknown; parent?: unknown; area?: unknown }
      | undefined;
    if (answer?.shown !== true || typeof answer.parent !== "number") return false;
    frameId = answer.parent;
    area = answer.area;
  }
  return frameId === 0;
}

// The frame's formats. The address is the frame's own, never one the message names.
async function probe(a: Asker, named: unknown, area: unknown): Promise<Reply> {
  if (named !== undefined && (typeof named !== "string" || !samePage(named, a.page))) return { ok: false, error: NOT_THIS_PAGE };
  if (!(await frameInSight(a, area))) return { ok: false, error: FRAME_HIDDEN };
  const { cookieJar: jar } = await cookiesFor(a.page, storeOf(a.tab));
  const top = topPage(a);
  const reply = refreshSettings(
    await send({ type: "probe", url: a.page, ...(top ? { pageUrl: top } : {}), ...(jar ? { cookieJar: jar } : {}) }),
  );
  if (!reply.ok) return reply;
  const info = (typeof reply.info === "object" && reply.info !== null ? reply.info : {}) as Record<string, unknown>;
  const formats = Array.isArray(info.formats) ? (info.formats as FormatOption[]) : [];
  await keepProbed(a, {
    page: a.page,
    top,
    url: isWeb(info.url as string | undefined) ? (info.url as string) : a.page,
    title: typeof info.title === "string" ? info.title : undefined,
    thumbnail: isWeb(info.thumbnail as string | undefined) ? (info.thumbnail as string) : undefined,
    formats,
  });
  return reply;
}

// The format the user chose from the frame's last probe, for the page the frame (and, for a
// frame inside the page, the tab) still shows.
async function addChoice(a: Asker, message: Record<string, unknown>): Promise<Reply> {
  const probed = await probedFor(a);
  if (!probed || !samePage(probed.page, a.page) || !samePage(probed.top, topPage(a))) return { ok: false, error: NOT_THIS_PAGE };
  const url = message.url ?? probed.url;
  if (url !== probed.url && url !== probed.page) return { ok: false, error: NOT_THIS_PAGE };
  const format = probed.formats.find((f) => f.id === message.format);
  if (!format) return { ok: false, error: NOT_THIS_PAGE };
  if (!(await frameInSight(a, message.area))) return { ok: false, error: FRAME_HIDDEN };
  const page = probed.page;
  return report(refreshSettings(
    await add(
      {
        url,
        pageUrl: page,
        referrer: probed.top ?? (page !== url ? page : undefined),
        title: probed.title,
        thumbnail: probed.thumbnail,
        fileSize: format.size ?? undefined,
        ...mediaChoice(format),
        ...(paintUnseen || message.unseen === true ? { mode: "confirm" as const } : {}),
      },
      storeOf(a.tab),
    ),
  ));
}

// ---- messages from the extension's own pages and content scripts ------------------------------

type Sender = chrome.runtime.MessageSender;

// The toolbar popup and the extension's other pages: the whole settings and the kept problem.
async function fromOwnPage(message: Record<string, unknown>): Promise<unknown> {
  switch (message.kind) {
    case "settings": {
      const settings = await captureSettings();
      return settings ? { ok: true, ...settings } : { ok: false, error: "Velloran is not running" };
    }
    case "problem":
      return { ok: true, problem: takeProblem() };
    default:
      return { ok: false, error: "unknown request" };
  }
}

// The video button's content script, in one of a tab's frames: it may only ask about the page
// that frame shows. Pages of private windows get nothing.
async function fromPage(message: Record<string, unknown>, a: Asker): Promise<unknown> {
  if (a.tab.incognito) return { ok: false, error: PRIVATE };
  switch (message.kind) {
    case "probe":
      return probe(a, message.url, message.area);
    case "add":
      return addChoice(a, message);
    default:
      return { ok: false, error: "unknown request" };
  }
}

const ownPages = ext.runtime.getURL("");

// Who may ask what: only this extension; its own pages (never shown in a tab) everything they
// need, a content script only for its own frame's page (the browser's record of it, the tab's
// for the top frame); anyone else nothing.
function route(message: unknown, sender: Sender): Promise<unknown> | null {
  if (sender.id !== ext.runtime.id || typeof message !== "object" || message === null) return null;
  const m = message as Record<string, unknown>;
  if (!sender.tab && sender.url?.startsWith(ownPages)) return fromOwnPage(m);
  const tab = sender.tab;
  const frameId = sender.frameId;
  if (tab && typeof frameId === "number" && frameId >= 0 && typeof tab.id === "number" && isWeb(tab.url) && isWeb(sender.url)) {
    const page = frameId === 0 ? tab.url : sender.url;
    return fromPage(m, { tab: tab as chrome.tabs.Tab & { id: number; url: string }, frameId, page });
  }
  return null;
}

ext.runtime.onMessage.addListener((message, sender, sendResponse) => {
  const answer = route(message, sender);
  if (!answer) {
    sendResponse({ ok: false, error: "Refused" });
    return false;
  }
  answer.then(sendResponse, (e) => sendResponse({ ok: false, error: String(e) }));
  return true;
});

// The menu's handler, reachable from the background's console: a native context menu cannot be
// clicked by a script, so this is how it is tried without one.
Object.assign(globalThis, { velloran: { downloadWithVelloran } });
