// The decisions of the settings dialog: what changed, how number fields read, the network
// page's host cleaning, and the scheduler's days.
import type { Settings } from "../types";
import { count_of } from "./format";

export type Json = unknown;

const is_plain = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

const same = (a: unknown, b: unknown): boolean => JSON.stringify(a) === JSON.stringify(b);

export const is_dirty = (given: Settings | null, copy: Settings | null): boolean =>
  !!given && !!copy && !same(given, copy);

// What the user changed between the record the dialog was given and its copy, laid over the
// record as it is now: a value another window changed meanwhile stays, unless the user changed
// that same value here. Objects (the schedule, the per-type folders, server limits) are
// compared key by key; a key the user removed is removed.
export function apply_edits<T extends Record<string, unknown>>(current: T, given: T, copy: T): T {
  const out: Record<string, unknown> = { ...current };
  const keys = new Set([...Object.keys(given), ...Object.keys(copy)]);
  for (const k of keys) {
    const g = given[k];
    const c = copy[k];
    if (same(g, c)) continue;
    if (!(k in copy)) delete out[k];
    else if (is_plain(g) && is_plain(c) && is_plain(current[k])) {
      out[k] = apply_edits(current[k] as Record<string, unknown>, g, c);
    } else out[k] = c;
  }
  return out as T;
}

// ---- number fields ----

// `whole`: the field takes whole numbers only (counts, sizes, ports).
export interface NumberLimits { min?: number; max?: number; whole?: boolean }

// A typed text gives a value while it reads as a finite number (a whole one where the field asks
// for that); blank or other text gives none.
export function typed_number(text: string, { min = 0, max, whole = false }: NumberLimits): number | null {
  if (text.trim() === "") return null;
  const n = Number(text);
  if (!Number.isFinite(n) || (whole && !Number.isInteger(n))) return null;
  return Math.min(max ?? Infinity, Math.max(min, n));
}

// A fraction typed into a whole-number field: the field says so and keeps what was typed, and
// the dialog does not save it.
export function is_fraction_in_whole(text: string, { whole = false }: NumberLimits): boolean {
  const n = Number(text);
  return whole && text.trim() !== "" && Number.isFinite(n) && !Number.isInteger(n);
}

export const whole_number_sentence = (label: string): string => `Type a whole number for ${label}.`;

// On leaving the field with no readable number the value falls back to the lower limit.
export function left_number(text: string, limits: NumberLimits): number | null {
  return typed_number(text, limits) === null ? limits.min ?? 0 : null;
}

export const one_decimal = (n: number): number => Math.round(n * 10) / 10;

// ---- folders of each type ----

export const CATEGORY_ORDER = ["Video", "Music", "Documents", "Compressed", "Programs", "Images", "Torrents", "Other"] as const;

export const category_dirs = (s: Settings): Record<string, string> =>
  is_plain(s.categoryDirs) ? (s.categoryDirs as Record<string, string>) : {};

export function category_folder(s: Settings, category: string, sep = "/"): string {
  const own = category_dirs(s)[category.toLowerCase()];
  if (own) return own;
  const base = s.downloadDir.endsWith(sep) ? s.downloadDir.slice(0, -1) : s.downloadDir;
  return `${base}${sep}${category}`;
}

export function set_category_dir(s: Settings, category: string, dir: string | null): Settings {
  const dirs = { ...category_dirs(s) };
  if (dir === null) delete dirs[category.toLowerCase()];
  else dirs[category.toLowerCase()] = dir;
  return { ...s, categoryDirs: dirs };
}

// ---- browser page ----

export const upper_types = (text: string): string => text.toUpperCase();
export const word_count = (text: string): number => text.split(/\s+/).filter(Boolean).length;

// ---- scheduler ----

export function toggle_day(days: number[], day: number): number[] {
  return days.includes(day) ? days.filter((d) => d !== day) : [...days, day];
}

export const days_text = (days: number[]): string => (days.length ? count_of(days.length, "day") : "Every day");

// ---- network page ----

export type ProxyMode = "off" | "system" | "manual";

export function effective_proxy_mode(s: Settings): ProxyMode {
  const m = s.proxyMode as string | undefined;
  if (m === "off" || m === "system" || m === "manual") return m;
  return typeof s.proxy === "string" && s.proxy !== "" ? "manual" : "off";
}

const strip_scheme = (t: string): string =>
  t.startsWith("http://") ? t.slice(7) : t.startsWith("https://") ? t.slice(8) : t;

export function clean_host(text: string): string {
  const t = strip_scheme(text.trim());
  const slash = t.indexOf("/");
  return (slash < 0 ? t : t.slice(0, slash)).toLowerCase();
}

// A login's site keeps its case and path; only the scheme and one trailing slash go.
export function login_site(text: string): string {
  const t = strip_scheme(text.trim());
  return t.endsWith("/") ? t.slice(0, -1) : t;
}

// A host as downloads name it, so that a limit can apply: a name of letters, digits and hyphens
// between dots ("files.example.com"), four numbers from 0 to 255 ("192.0.2.10"), or an IPv6
// address in brackets. "127.0." or "cdn..test" name no server; a port never matches one.
export function is_server_host(host: string): boolean {
  if (/^\[[0-9a-f:.]+\]$/.test(host)) return host.includes(":");
  const labels = host.split(".");
  if (labels.some((l) => !/^[a-z0-9_]([a-z0-9_-]*[a-z0-9_])?$/.test(l) || l.length > 63)) return false;
  // A name whose last part is a number is read as an address: then it must be a whole one.
  if (!/^\d+$/.test(labels[labels.length - 1])) return true;
  return labels.length === 4 && labels.every((l) => /^\d{1,3}$/.test(l) && Number(l) <= 255);
}

// Why the adding row of "Connections per server" cannot add what it holds; null when it can (or
// when there is nothing to add). `count_problem` is what the connections field says of itself.
export function server_add_problem(typed: string, count_problem: string | null): string | null {
  const host = clean_host(typed);
  if (host === "") return null;
  if (!is_server_host(host)) return `"${host}" is not a server name. Type one such as files.example.com, or an address such as 192.0.2.10.`;
  return count_problem;
}

export interface SiteLogin { site: string; user: string; password: string }

export const server_limits = (s: Settings): Record<string, number> =>
  is_plain(s.serverLimits) ? (s.serverLimits as Record<string, number>) : {};

export const site_logins = (s: Settings): SiteLogin[] =>
  Array.isArray(s.siteLogins) ? (s.siteLogins as SiteLogin[]) : [];

export function add_server(s: Settings, typed: string, count: number): Settings {
  const host = clean_host(typed);
  if (!host) return s;
  return { ...s, serverLimits: { ...server_limits(s), [host]: count } };
}

export function remove_server(s: Settings, host: string): Settings {
  const next = { ...server_limits(s) };
  delete next[host];
  return { ...s, serverLimits: next };
}

export const can_add_login = (site: string, user: string): boolean => clean_host(site) !== "" && user !== "";

export function add_login(s: Settings, site: string, user: string, password: string): Settings {
  return { ...s, siteLogins: [...site_logins(s), { site: login_site(site), user, password }] };
}

export const remove_login = (s: Settings, index: number): Settings =>
  ({ ...s, siteLogins: site_logins(s).filter((_, i) => i !== index) });

// ---- about page ----

export interface UpdateInfo { available: boolean; latest: string; current: string; notes: string }

export function app_update_text(r: UpdateInfo | null): string {
  if (!r) return "Signed updates, verified before install";
  if (r.available) return `Version ${r.latest} is available`;
  if (r.latest) return `Up to date (${r.current})`;
  return "No update published yet";
}

// What the About page says of the video engine: ours updates itself, the system's package does not.
// The program's answer comes once the engine was asked: no engine is null, one that gave no
// version an empty text.
export function engine_text(info: { ytdlp: string | null; ytdlpSystem?: boolean } | null): string {
  if (!info) return "checking…";
  if (info.ytdlp === null || info.ytdlp === undefined) return "yt-dlp was not found: videos from web pages cannot be fetched";
  if (!info.ytdlp) return "yt-dlp did not give its version: it may be damaged, and videos from web pages may fail";
  return info.ytdlpSystem
    ? `yt-dlp ${info.ytdlp} · installed by the system, which updates it with its other packages`
    : `yt-dlp ${info.ytdlp} · updates itself every 2 days`;
}

// The Network page's one line on torrents behind the proxy: trackers and peers go through it,
// and what the proxy's kind cannot carry (DHT and UDP trackers through an HTTP or SOCKS4 proxy)
// is off while it is set rather than sent around it. Nothing to say without a proxy.
export function torrent_proxy_note(s: Settings): string | null {
  const mode = effective_proxy_mode(s);
  if (mode === "off") return null;
  if (mode === "system") return "Torrents use this proxy too; through an HTTP or SOCKS4 proxy their DHT and UDP trackers are off.";
  const scheme = /^([a-z][a-z0-9+.-]*):\/\//i.exec(typeof s.proxy === "string" ? s.proxy.trim() : "")?.[1].toLowerCase() ?? "http";
  if (scheme.startsWith("socks5")) return "Torrents use this proxy too, for trackers, peers and DHT.";
  const kind = scheme.startsWith("socks4") ? "a SOCKS4" : "an HTTP";
  return `Torrents use this proxy too; ${kind} proxy cannot carry DHT or UDP trackers, so they are off while it is set.`;
}

export const PROXY_TEXT: Record<ProxyMode, string> = {
  system: "Uses the system's proxy settings (environment variables, then GNOME's proxy settings)",
  manual: "Files and videos go through this proxy",
  off: "Connect directly",
};

// What the program knows of the browsers: where it registered the extension's host, not whether
// an extension was ever installed there or talked to it.
export const browsers_line = (n: number): string =>
  n ? `Registered with ${count_of(n, "browser")}` : "Not registered with any browser";
