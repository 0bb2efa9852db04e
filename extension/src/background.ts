// The extension's background: takes over the browser's downloads, serves the context menu and
// the video button, and keeps the last problem on the toolbar button. It decides nothing the
// program's settings decide, and it never drops a download of the browser's before the program
// has answered ok.
import { ext, send, toolbar, type Reply } from "./api.js";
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

// The settings change only when the user edits them in the program, so a burst of downloads
// asks once; a worker that was asleep, a refused request or a copy older than this asks again.
const SETTINGS_FRESH_MS = 30_000;
let cached: { settings: CaptureSettings; at: number } | null = null;
let asking: Promise<CaptureSettings | null> | null = null;

function captureSettings(): Promise<CaptureSettings | null> {
  if (cached && Date.now() - cached.at < SETTINGS_FRESH_MS) return Promise.resolve(cached.settings);
  asking ??= send({ type: "settings" })
    .then((reply) => {
      const settings = readSettings(reply);
      cached = settings ? { settings, at: Date.now() } : null;
      return settings;
    })
    .finally(() => {
      asking = null;
    });
  return asking;
}

// ---- the "add" message ------------------------------------------------------------------------

interface AddFields {
  url: string;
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

// The browser's cookies for a link: the Cookie header the program sends with the download and
// the list the video engine reads. Nothing when the store cannot be read or holds none.
async function cookiesFor(url: string): Promise<{ cookies?: string; cookieJar?: ReturnType<typeof cookieJar> }> {
  try {
    const list = await ext.cookies.getAll({ url });
    return list.length ? { cookies: cookieHeader(list), cookieJar: cookieJar(list) } : {};
  } catch {
    return {};
  }
}

// Never with mode "direct": whether the user confirms each download is the program's setting.
async function add(fields: AddFields): Promise<Reply> {
  const message: Record<string, unknown> = { type: "add", userAgent: navigator.userAgent };
  for (const [key, value] of Object.entries(fields)) if (value !== undefined && value !== "") message[key] = value;
  Object.assign(message, await cookiesFor(fields.url));
  const reply = await send(message);
  // A refusal may come from settings that changed meanwhile: ask for them again next time.
  if (!reply.ok) cached = null;
  return reply;
}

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
async function offer(item: BrowserDownload, stillRunning: () => Promise<boolean> = async () => true): Promise<boolean> {
  // Saves started by extensions (ours or another's) and links the program cannot fetch
  // (blob:, data:, file:) stay with the browser.
  if (item.byExtensionId) return false;
  const url = isWeb(item.finalUrl) ? item.finalUrl : item.url;
  if (!isWeb(url)) return false;
  const settings = await captureSettings();
  if (!settings) return false;
  const pageUrl = isWeb(item.referrer) ? item.referrer : undefined;
  const fileName = item.filename ? baseName(item.filename) : undefined;
  if (!takesOver(settings, { url, pageUrl, fileName })) return false;
  if (!(await stillRunning())) return false;
  const size = [item.totalBytes, item.fileSize].find((n) => typeof n === "number" && n > 0);
  const reply = await add({ url, pageUrl, referrer: pageUrl, fileName, fileSize: size });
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
  // Firefox has no such hold, and a download paused and resumed there leaves its first partial
  // file behind: the download runs on while the program is asked. One that finished
  // before the program could be asked stays the browser's; one that finished after the program
  // said ok is the program's, so the browser's copy goes.
  ext.downloads.onCreated.addListener(async (item) => {
    if (item.state !== "in_progress") return;
    const state = async () => (await ext.downloads.search({ id: item.id }))[0]?.state;
    const taken = await offer(item, async () => (await state()) === "in_progress").catch(() => false);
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
async function downloadWithVelloran(info: MenuClick): Promise<Reply> {
  const page = isWeb(info.frameUrl) ? info.frameUrl : isWeb(info.pageUrl) ? info.pageUrl : undefined;
  const url = [info.linkUrl, info.srcUrl, page].find(isWeb);
  if (!url) return report({ ok: false, error: "This link cannot be downloaded" });
  return report(await add({ url, pageUrl: page, referrer: page }));
}

void ext.contextMenus.removeAll().then(() => {
  ext.contextMenus.create({ id: MENU_ID, title: "Download with Velloran", contexts: ["link", "image", "video", "audio"] });
});
ext.contextMenus.onClicked.addListener((info) => {
  if (info.menuItemId === MENU_ID) void downloadWithVelloran(info);
});

// ---- the video button and the toolbar popup ---------------------------------------------------

interface VideoChoice {
  url: string;
  page: string;
  title?: string;
  thumbnail?: string;
  format: FormatOption;
}

async function handle(message: { kind?: string; url?: string; choice?: VideoChoice }): Promise<unknown> {
  switch (message.kind) {
    case "settings": {
      const settings = await captureSettings();
      return settings ? { ok: true, ...settings } : { ok: false, error: "Velloran is not running" };
    }
    case "probe": {
      const url = message.url;
      if (!isWeb(url)) return { ok: false, error: "This page cannot be downloaded" };
      const { cookieJar: jar } = await cookiesFor(url);
      return send({ type: "probe", url, ...(jar ? { cookieJar: jar } : {}) });
    }
    case "add": {
      const c = message.choice;
      if (!c || !isWeb(c.url)) return { ok: false, error: "This page cannot be downloaded" };
      const size = c.format.size ?? undefined;
      return report(
        await add({
          url: c.url,
          pageUrl: isWeb(c.page) ? c.page : undefined,
          referrer: isWeb(c.page) && c.page !== c.url ? c.page : undefined,
          title: c.title,
          thumbnail: c.thumbnail,
          fileSize: size,
          ...mediaChoice(c.format),
        }),
      );
    }
    case "problem":
      return { ok: true, problem: takeProblem() };
    default:
      return { ok: false, error: "unknown request" };
  }
}

// Only this extension's own pages and content scripts can send here.
ext.runtime.onMessage.addListener((message, _sender, sendResponse) => {
  handle(message ?? {}).then(sendResponse, (e) => sendResponse({ ok: false, error: String(e) }));
  return true;
});

// The menu's handler, reachable from the background's console: a native context menu cannot be
// clicked by a script, so this is how it is tried without one.
Object.assign(globalThis, { velloran: { downloadWithVelloran } });
