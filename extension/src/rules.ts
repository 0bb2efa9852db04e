// Which browser downloads the program takes over. Pure functions of the program's capture
// settings, so the background script only gathers facts and the unit tests need no browser.

export interface CaptureSettings {
  captureAll: boolean;
  captureExtensions: string;
  excludedSites: string;
  showVideoButton: boolean;
}

// Reads a "settings" reply; anything else gives nothing, and the browser keeps its downloads.
export function readSettings(reply: unknown): CaptureSettings | null {
  if (typeof reply !== "object" || reply === null) return null;
  const r = reply as Record<string, unknown>;
  if (r.ok !== true) return null;
  return {
    captureAll: r.captureAll === true,
    captureExtensions: typeof r.captureExtensions === "string" ? r.captureExtensions : "",
    excludedSites: typeof r.excludedSites === "string" ? r.excludedSites : "",
    showVideoButton: r.showVideoButton === true,
  };
}

// The last part of a path or link (either slash), without query or fragment.
export function baseName(path: string): string {
  const cut = path.split(/[?#]/, 1)[0];
  return cut.slice(Math.max(cut.lastIndexOf("/"), cut.lastIndexOf("\\")) + 1);
}

// The text after the last dot of a file name, in lower case; "" when there is none. A name
// whose only dot is its first character (".bashrc") has no extension.
export function fileExtension(name: string): string {
  const base = baseName(name);
  const dot = base.lastIndexOf(".");
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : "";
}

// The program's list of file types: words separated by white space, any case; a word ending in
// "*" matches every extension that begins with the rest ("R0*" takes r00, r01 ...).
export function typeListed(extension: string, captureExtensions: string): boolean {
  if (!extension) return false;
  const ext = extension.toLowerCase();
  for (const word of captureExtensions.split(/\s+/)) {
    if (!word) continue;
    const w = word.toLowerCase();
    if (w.endsWith("*") ? ext.startsWith(w.slice(0, -1)) : ext === w) return true;
  }
  return false;
}

export function hostOf(link: string | undefined): string {
  if (!link) return "";
  try {
    return new URL(link).hostname.toLowerCase().replace(/\.$/, "");
  } catch {
    return "";
  }
}

// A site in the excluded list covers its own host and every host under it: "example.com"
// covers "dl.example.com" but not "badexample.com". Entries may be written as links.
export function siteExcluded(host: string, excludedSites: string): boolean {
  if (!host) return false;
  for (const word of excludedSites.split(/\s+/)) {
    if (!word) continue;
    let site = word.toLowerCase();
    if (site.includes("/")) site = hostOf(site.includes("://") ? site : `http://${site}`);
    site = site.replace(/^\*?\./, "").replace(/\.$/, "");
    if (site && (host === site || host.endsWith(`.${site}`))) return true;
  }
  return false;
}

export interface DownloadFacts {
  url: string;
  pageUrl?: string;
  fileName?: string;
}

// A download qualifies when neither the page's site nor the file's own site is excluded, and
// every type is taken or the file's extension is on the list. The name the browser chose comes
// first; the link's own extension stands in when the name has none.
export function takesOver(settings: CaptureSettings, d: DownloadFacts): boolean {
  if (!/^https?:/i.test(d.url)) return false;
  if (siteExcluded(hostOf(d.url), settings.excludedSites)) return false;
  if (siteExcluded(hostOf(d.pageUrl), settings.excludedSites)) return false;
  if (settings.captureAll) return true;
  const ext = fileExtension(d.fileName ?? "") || fileExtension(d.url);
  return typeListed(ext, settings.captureExtensions);
}

// Browser cookies as the program takes them: the Cookie header text for the link and the list
// the video engine writes into its cookies file.
export interface JarCookie {
  domain: string;
  path: string;
  secure: boolean;
  httpOnly: boolean;
  expires: number;
  name: string;
  value: string;
}

export interface BrowserCookie {
  domain: string;
  path: string;
  secure: boolean;
  httpOnly: boolean;
  expirationDate?: number;
  name: string;
  value: string;
}

export function cookieHeader(cookies: BrowserCookie[]): string {
  return cookies.map((c) => `${c.name}=${c.value}`).join("; ");
}

export function cookieJar(cookies: BrowserCookie[]): JarCookie[] {
  return cookies.map((c) => ({
    domain: c.domain,
    path: c.path,
    secure: c.secure,
    httpOnly: c.httpOnly,
    expires: c.expirationDate ?? 0,
    name: c.name,
    value: c.value,
  }));
}

// One choice of a probe's format list, as the program sends it.
export interface FormatOption {
  id: string;
  selector: string;
  label: string;
  ext: string;
  size: number | null;
  sizeIsEstimate: boolean;
  kind: string;
  tbr: number | null;
}

// The media members of an "add" for a chosen format, as the program's own add dialog builds
// them: an MP3 conversion at the entry's bit rate, else the entry's selector.
export function mediaChoice(f: FormatOption): { format?: string; formatLabel: string; audioFormat?: string; audioKbps?: number } {
  if (f.kind === "convert") {
    return { audioFormat: "mp3", audioKbps: f.tbr != null ? Math.round(f.tbr) : 320, formatLabel: f.label };
  }
  return { format: f.selector, formatLabel: `${f.label} ${f.ext.toUpperCase()}` };
}
