// The add dialog's state and its reading of links: a read starts 350 ms after the last change of
// the link text, and answers of reads overtaken by a newer one are dropped.
import type { Api } from "../api";
import type { AddRequest, FormatOption, MediaChoice, ProbeResult } from "../types";
import { count_of, error_text } from "./format";
import { first_problem } from "./tools";

export type Seed = null | { url: string } | { torrentFile: string };
export type Preset = "best" | "1080" | "720" | "480" | "mp3";

export const PRESETS: { value: Preset; label: string; selector: string | null }[] = [
  { value: "best", label: "Best quality", selector: "bv*+ba/b" },
  { value: "1080", label: "1080p", selector: "bv*[height<=?1080]+ba/b[height<=?1080]" },
  { value: "720", label: "720p", selector: "bv*[height<=?720]+ba/b[height<=?720]" },
  { value: "480", label: "480p", selector: "bv*[height<=?480]+ba/b[height<=?480]" },
  { value: "mp3", label: "MP3 audio", selector: null },
];

export const READ_DELAY_MS = 350;

export interface AddState {
  text: string;
  result: ProbeResult | null;
  busy: boolean;
  error: string | null;
  tab: "video" | "audio";
  format: FormatOption | null;
  name: string;
  folder: string | null;
  selection: Set<number>;
  preset: Preset;
  stored: string | null;
  showChecksum: boolean;
  checksum: { algo: string; value: string };
  connections: number | null;
  // Why the link text cannot be read, once the user has stopped typing (or pressed Enter).
  problem: string | null;
  // The link was read as a plain file and the server refused it (no such file, no access):
  // there is nothing a plain download could fetch, so the offer is not shown again.
  plainRefused: boolean;
}

export function initial_state(): AddState {
  return {
    text: "", result: null, busy: false, error: null, tab: "video", format: null, name: "",
    folder: null, selection: new Set(), preset: "best", stored: null, showChecksum: false,
    checksum: { algo: "sha256", value: "" }, connections: null, problem: null, plainRefused: false,
  };
}

export function is_link_text(text: string): boolean {
  const t = text.trim().toLowerCase();
  const web = /^https?:\/\/(\S*)$/.exec(t);
  if (web) return /\.\S/.test(web[1]) && web[1].length > 0;
  const magnet = /^magnet:\?(\S+)$/.exec(t);
  return magnet !== null && magnet[1].includes("xt=urn:bt");
}

// Why a text that is not blank fails the link test, in words the user can act on; null for a
// link or a blank text.
export function link_problem(text: string): string | null {
  const t = text.trim();
  if (t === "" || is_link_text(t)) return null;
  const words = t.split(/\s+/);
  const links = words.filter(is_link_text).length;
  if (links > 1) return `These are ${links} links: add one link at a time here, or all of them with Tasks → Add batch download…`;
  if (links === 1) return "There is more than a link here: a link has no spaces. Paste the link alone.";
  const lower = t.toLowerCase();
  if (/^https?:\/\//.test(lower)) return "This address has no site name such as example.com.";
  if (lower.startsWith("magnet:")) return "This magnet link names no torrent (it has no xt=urn:btih: part).";
  return "This is not a link: it should start with http://, https:// or magnet:.";
}

// The format chosen for a single video: the first video of at most 1080 lines, else the first
// video, else the first format.
export function default_format(formats: FormatOption[]): FormatOption | null {
  const videos = formats.filter((f) => f.kind === "video");
  return videos.find((f) => (f.height ?? 0) <= 1080) ?? videos[0] ?? formats[0] ?? null;
}

export function formats_for_tab(formats: FormatOption[], tab: "video" | "audio"): FormatOption[] {
  return formats.filter((f) => (tab === "video" ? f.kind === "video" : f.kind === "audio" || f.kind === "convert"));
}

// A format's container and codecs under its label. An MP3 conversion names "MP3" as both its
// container and its codec: a name is said once.
export function format_details(f: FormatOption): string {
  const items = [f.ext.toUpperCase(), f.vcodec, f.kind !== "video" ? f.acodec : null];
  const said = new Set<string>();
  return items.filter((t): t is string => {
    if (!t || said.has(t.toLowerCase())) return false;
    said.add(t.toLowerCase());
    return true;
  }).join(" · ");
}

export function format_badge(height: number | null | undefined): string | null {
  const h = height ?? 0;
  if (h >= 2160) return "4K";
  if (h >= 1440) return "2K";
  return null;
}

// A link that failed to read may be fetched as a plain file when it is a web address.
export const offers_plain_file = (text: string): boolean => /^https?:/i.test(text.trim());

// The server's own "no" to the file (4xx: not found, forbidden and the like), as against a server
// that cannot be reached or is in trouble for now, which a later try may find well again.
export const refused_by_server = (error: string): boolean => /^Server answered 4\d\d\b/.test(error) && !/^Server answered 4(08|29)\b/.test(error);

export function can_add(s: AddState): boolean {
  const r = s.result;
  if (!r || s.busy) return false;
  if (r.type === "file") return true;
  if (r.type === "torrent") return s.selection.size > 0;
  if (r.isPlaylist) return s.selection.size > 0;
  return s.format !== null;
}

function media_for_format(f: FormatOption): MediaChoice {
  if (f.kind === "convert") {
    return { audioFormat: "mp3", audioKbps: f.tbr === null || f.tbr === undefined ? 320 : Math.round(f.tbr), label: f.label };
  }
  return { format: f.selector, label: `${f.label} ${f.ext.toUpperCase()}` };
}

export type Submission = { many: AddRequest[] } | { one: AddRequest } | null;

export function build_submission(s: AddState, later: boolean): Submission {
  const r = s.result;
  if (!r) return null;
  const common: AddRequest = {
    url: "",
    pageUrl: null,
    headers: {},
    cookies: null,
    dir: s.folder,
    queue: later ? "scheduled" : null,
    connections: s.connections,
    thumbnail: r.type === "media" ? (r.thumbnail ?? null) : null,
  };
  if (r.type === "media" && r.isPlaylist) {
    const preset = PRESETS.find((p) => p.value === s.preset) ?? PRESETS[0];
    const media: MediaChoice = preset.selector === null
      ? { audioFormat: "mp3", audioKbps: 320, label: "MP3 320 kbps" }
      : { format: preset.selector, label: preset.label };
    const many = r.entries
      .map((e, i) => ({ e, i }))
      .filter(({ i }) => s.selection.has(i))
      .map(({ e }) => ({ ...common, url: e.url, title: e.title, kind: "media" as const, media }));
    return { many };
  }
  if (r.type === "media") {
    if (!s.format) return null;
    return {
      one: {
        ...common, url: r.url, title: s.name || r.title, kind: "media",
        media: media_for_format(s.format), sizeHint: s.format.size ?? null,
      },
    };
  }
  if (r.type === "torrent") {
    const all = r.files.every((f) => s.selection.has(f.index));
    return {
      one: {
        ...common,
        url: s.stored ? `torrent-file:${s.stored}` : s.text.trim(),
        title: r.name,
        kind: "torrent",
        torrentSelection: all ? null : r.files.map((f) => f.index).filter((i) => s.selection.has(i)),
      },
    };
  }
  const expected = s.checksum.value.trim();
  return {
    one: {
      ...common, url: r.url, fileName: s.name ? s.name : null, kind: "http",
      checksum: expected ? { algo: s.checksum.algo, expected } : null,
    },
  };
}

type Timers = { set: (fn: () => void, ms: number) => unknown; clear: (h: unknown) => void };
const real_timers: Timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) };

export interface AddDeps {
  api: Pick<Api, "probe" | "openTorrentFile" | "add" | "addMany">;
  toast: (t: { title: string; text?: string }) => void;
  timers?: Timers;
}

export class AddDialogModel {
  state: AddState = initial_state();
  private listeners = new Set<() => void>();
  private request = 0;
  private pending: unknown = null;
  private timers: Timers;

  constructor(private deps: AddDeps) {
    this.timers = deps.timers ?? real_timers;
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  snapshot = (): AddState => this.state;

  private set(change: Partial<AddState>): void {
    this.state = { ...this.state, ...change };
    for (const fn of this.listeners) fn();
  }

  private cancel_pending(): void {
    if (this.pending !== null) this.timers.clear(this.pending);
    this.pending = null;
  }

  // Each opening starts afresh but for the tab and the preset.
  open(seed: Seed): void {
    this.cancel_pending();
    this.request += 1;
    const { tab, preset } = this.state;
    this.state = { ...initial_state(), tab, preset };
    if (seed && "torrentFile" in seed) {
      this.set({ text: seed.torrentFile });
      void this.load_torrent(seed.torrentFile, true);
      return;
    }
    this.set_text(seed && "url" in seed ? seed.url : "");
  }

  close(): void {
    this.cancel_pending();
    this.request += 1;
    this.set({ busy: false });
  }

  set_text(text: string): void {
    this.set({ text, plainRefused: false });
    if (this.state.stored) return;
    this.cancel_pending();
    // A change always overtakes a read in flight, even when the new text is no link.
    const number = ++this.request;
    const t = text.trim();
    if (!is_link_text(t)) {
      this.set({ result: null, error: null, busy: false, problem: null });
      // Said only once the typing has paused: a link half typed is no link yet.
      if (link_problem(t) !== null) {
        this.pending = this.timers.set(() => {
          this.pending = null;
          this.explain();
        }, READ_DELAY_MS);
      }
      return;
    }
    this.set({ problem: null });
    this.pending = this.timers.set(() => {
      this.pending = null;
      void this.read(number, () => this.deps.api.probe(t));
    }, READ_DELAY_MS);
  }

  private async read(number: number, probe: () => Promise<ProbeResult>): Promise<void> {
    this.set({ busy: true, error: null, result: null });
    try {
      const result = await probe();
      if (number !== this.request) return;
      this.take_result(result);
      this.set({ busy: false });
    } catch (e) {
      if (number !== this.request) return;
      this.set({ error: error_text(e), busy: false });
    }
  }

  private take_result(result: ProbeResult): void {
    if (result.type === "file") {
      this.set({ result, name: result.fileName });
    } else if (result.type === "media") {
      const format = default_format(result.formats);
      this.set({
        result, name: result.title, format,
        tab: format && format.kind !== "video" ? "audio" : "video",
        selection: new Set(result.entries.map((_, i) => i)),
      });
    } else {
      this.set({ result, name: result.name, selection: new Set(result.files.map((f) => f.index)) });
    }
  }

  // Says at once why the link text cannot be added (Enter or a click on a greyed button).
  explain(): void {
    if (this.state.stored || this.state.result || this.state.busy) return;
    this.set({ problem: link_problem(this.state.text) });
  }

  // "Download as a plain file instead": the link is read once more as a plain file. When that
  // shows the file, the user goes on from its preview; when the server cannot be reached now (it
  // is down, or answers with its own trouble), the plain download is added all the same and
  // tries again as any download whose server does not answer. A server that refuses the file
  // leaves the error shown, without the offer. Resolves true when the download was added and
  // the dialog should close.
  async retry_as_file(): Promise<boolean> {
    this.cancel_pending();
    const number = ++this.request;
    const url = this.state.text.trim();
    await this.read(number, () => this.deps.api.probe(url, null, true));
    const why = this.state.error;
    if (number !== this.request || this.state.result || why === null || this.adding) return false;
    if (refused_by_server(why)) {
      this.set({ plainRefused: true });
      return false;
    }
    this.adding = true;
    try {
      await this.deps.api.add({
        url, pageUrl: null, headers: {}, cookies: null, dir: this.state.folder, queue: null,
        connections: this.state.connections, thumbnail: null, fileName: null, kind: "http", checksum: null,
      });
      this.deps.toast({ title: "Added as a plain file", text: `${why}. It is retried as any download whose server does not answer (Retries, in Settings).` });
      return true;
    } catch (e) {
      if (number === this.request) this.set({ error: error_text(e) });
      return false;
    } finally {
      this.adding = false;
    }
  }

  // seeded: the path came with the opening (it stays in the link text even when the read fails).
  async load_torrent(path: string, seeded: boolean): Promise<void> {
    this.cancel_pending();
    const number = ++this.request;
    this.set({ busy: true, error: null });
    try {
      const { stored, preview } = await this.deps.api.openTorrentFile(path);
      if (number !== this.request) return;
      this.set({
        stored, text: path, name: preview.name,
        result: { type: "torrent", ...preview },
        selection: new Set(preview.files.map((f) => f.index)), busy: false,
      });
    } catch (e) {
      if (number !== this.request) return;
      this.set({ error: error_text(e), busy: false, ...(seeded ? { text: path } : {}) });
    }
  }

  set_tab = (tab: "video" | "audio") => this.set({ tab });
  choose_format = (format: FormatOption) => this.set({ format });
  set_name = (name: string) => this.set({ name });
  set_folder = (folder: string | null) => this.set({ folder });
  set_preset = (preset: Preset) => this.set({ preset });
  toggle_checksum = () => this.set({ showChecksum: !this.state.showChecksum });
  set_checksum = (checksum: { algo: string; value: string }) => this.set({ checksum });
  set_connections = (connections: number | null) => this.set({ connections });

  toggle(index: number): void {
    const selection = new Set(this.state.selection);
    if (selection.has(index)) selection.delete(index);
    else selection.add(index);
    this.set({ selection });
  }

  select_all_files(all: boolean): void {
    const r = this.state.result;
    if (r?.type !== "torrent") return;
    this.set({ selection: all ? new Set(r.files.map((f) => f.index)) : new Set() });
  }

  // Resolves true when the download was added and the dialog should close.
  // A second submit while one is in flight (a double click, a repeated Enter) adds nothing.
  private adding = false;

  async submit(later: boolean): Promise<boolean> {
    if (this.adding || !can_add(this.state)) return false;
    const sub = build_submission(this.state, later);
    if (!sub) return false;
    this.adding = true;
    try {
      if ("many" in sub) {
        const res = await this.deps.api.addMany(sub.many);
        this.deps.toast({ title: `${count_of(res.added, "video")} added`, text: first_problem(res) });
      } else {
        await this.deps.api.add(sub.one);
      }
      return true;
    } catch (e) {
      this.set({ error: error_text(e) });
      return false;
    } finally {
      this.adding = false;
    }
  }
}
