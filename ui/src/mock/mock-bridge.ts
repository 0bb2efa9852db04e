// An in-page stand-in for the program, for the development preview and the smoke run of the
// built page: a small download list that progresses on its own.
import type { EventHandler, Transport, Unlisten } from "../bridge";
import type { AddRequest, Download, DownloadTick, Settings } from "../types";

const MiB = 1024 * 1024;

function record(over: Partial<Download>): Download {
  const d: Download = {
    id: crypto.randomUUID(), kind: "http", url: "", pageUrl: null, title: "", fileName: "", dir: "/home/user/Downloads/Velloran",
    category: "Other", status: "queued", total: 0, done: 0, speed: 0, eta: null, connections: 0, maxConnections: 8,
    resumable: true, segments: [], error: null, createdAt: Date.now(), finishedAt: null, queue: "main", description: "",
    checksum: null, media: null, peers: null, uploadSpeed: null, thumbnail: null, ...over,
  };
  d.total = Math.round(d.total);
  d.done = Math.round(d.done);
  d.url ||= `https://files.example/${encodeURIComponent(d.fileName)}`;
  return d;
}

function busy_list(now: number): Download[] {
  return [
    record({ fileName: "debian-12.8.0-amd64-netinst.iso", url: "https://mirror.example/debian.iso", category: "Programs", status: "downloading", total: 660 * MiB, done: 412 * MiB, speed: 6.4 * MiB, eta: 39, connections: 8, createdAt: now - 60_000,
      segments: Array.from({ length: 8 }, (_, i) => ({ start: i * 82.5 * MiB, end: (i + 1) * 82.5 * MiB - 1, pos: i * 82.5 * MiB + (40 + i * 5) * MiB })) }),
    record({ kind: "media", title: "Mountain timelapse in 4K", fileName: "Mountain timelapse.mp4", category: "Video", status: "downloading", total: 214 * MiB, done: 37 * MiB, speed: 2.1 * MiB, eta: 84, createdAt: now - 50_000, media: { label: "2160p MP4" } }),
    record({ kind: "torrent", title: "Open movie pack", fileName: "Open movie pack", category: "Torrents", status: "downloading", total: 1400 * MiB, done: 150 * MiB, speed: 900 * 1024, peers: 14, createdAt: now - 40_000 }),
    record({ fileName: "annual-report-2026.pdf", category: "Documents", status: "completed", total: 3.2 * MiB, done: 3.2 * MiB, createdAt: now - 3_600_000, finishedAt: now - 1_800_000, description: "for the board meeting", checksum: { algo: "sha256", expected: null, actual: "9f2c1a7be04d33aa1f0e", ok: true } }),
    record({ fileName: "podcast-episode-12.mp3", category: "Music", status: "paused", total: 48 * MiB, done: 20 * MiB, createdAt: now - 7_200_000 }),
    record({ fileName: "backup-tools.zip", category: "Compressed", status: "failed", total: 0, done: 0, error: "The server rejected the resume position (416).", createdAt: now - 9_000_000 }),
    record({ fileName: "holiday-photos.tar.gz", category: "Compressed", status: "queued", queue: "scheduled", total: 900 * MiB, createdAt: now - 10_000_000 }),
  ];
}

function many_list(n: number, now: number): Download[] {
  const statuses = ["completed", "paused", "queued", "failed", "completed"] as const;
  return Array.from({ length: n }, (_, i) => {
    const running = i < 16;
    return record({
      id: `m${i}`, fileName: `file-${String(i).padStart(5, "0")}.bin`, category: ["Video", "Music", "Documents", "Other"][i % 4],
      status: running ? "downloading" : statuses[i % statuses.length], total: (i + 1) * MiB, done: running ? i * 1000 : (i + 1) * MiB,
      speed: running ? 100_000 : 0, createdAt: now - i * 1000, finishedAt: now - i * 1000,
    });
  });
}

export function make_mock(scenario: string, theme = "light"): Transport & { emit: (e: string, p: unknown) => void; rows: Download[] } {
  const now = Date.now();
  let rows: Download[] = scenario === "empty" ? [] : scenario.startsWith("many") ? many_list(Number(scenario.slice(4)) || 10000, now) : busy_list(now);
  let settings: Settings = {
    downloadDir: "/home/user/Downloads/Velloran", speedLimitKbps: 0, theme, onboardingDone: true,
    schedule: { enabled: false, startMinute: 120, stopMinute: 420, days: [], whenDone: "none" },
  };
  const handlers = new Map<string, Set<EventHandler>>();
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
  const find = (id: unknown) => {
    const d = rows.find((r) => r.id === id);
    if (!d) throw "Download not found";
    return d;
  };
  const change = (d: Download, over: Partial<Download>) => {
    Object.assign(d, over);
    emit("download:upsert", { ...d });
  };

  if (scenario !== "empty" && !scenario.startsWith("many")) {
    setInterval(() => {
      const items: DownloadTick[] = [];
      for (const d of rows) {
        if (d.status !== "downloading") continue;
        d.done = d.total ? Math.min(d.total, d.done + d.speed / 2) : d.done + d.speed / 2;
        d.eta = d.speed ? Math.round((d.total - d.done) / d.speed) : null;
        d.segments = d.segments.map((s) => ({ ...s, pos: Math.min((s.end ?? s.pos) + 1, s.pos + d.speed / 16) }));
        items.push({ id: d.id, status: d.status, done: d.done, total: d.total, speed: d.speed, eta: d.eta, connections: d.connections, peers: d.peers, uploadSpeed: null });
        if (d.total && d.done >= d.total) {
          change(d, { status: "completed", speed: 0, finishedAt: Date.now(), segments: [] });
          emit("download:completed", { ...d });
        }
      }
      if (items.length) emit("downloads:tick", items);
    }, 500);
  }

  const commands: Record<string, (a: Record<string, unknown>) => unknown> = {
    list_downloads: (a) => {
      const ids = a.ids as string[] | null | undefined;
      const statuses = a.statuses as string[] | null | undefined;
      return rows.filter((r) => (!ids || ids.includes(r.id)) && (!statuses || statuses.includes(r.status))).map((r) => ({ ...r }));
    },
    get_settings: () => ({ ...settings }),
    set_settings: (a) => (settings = { ...(a.settings as Settings) }),
    list_notices: () => [],
    app_info: () => ({ version: "1.0.1", ytdlp: null, browsers: [], dataDir: "/home/user/.local/share/Velloran", platform: "linux" }),
    probe_link: (a) => {
      const url = String(a.url);
      if (url.includes("fail")) throw "Could not connect to the server";
      const name = decodeURIComponent(url.split("/").pop() || "download.bin");
      return { type: "file", url, fileName: name, size: 24 * MiB, resumable: true, mime: "application/octet-stream", category: "Other" };
    },
    add_download: (a) => {
      const req = a.req as AddRequest;
      const d = record({ url: req.url, fileName: req.fileName ?? req.url.split("/").pop() ?? "download.bin", kind: req.kind ?? "http", title: req.title ?? "",
        status: "downloading", total: 24 * MiB, speed: 4 * MiB, connections: 8, queue: req.queue === "scheduled" ? "scheduled" : "main" });
      rows = [d, ...rows];
      emit("download:upsert", { ...d });
      return { ...d };
    },
    add_many: (a) => {
      for (const req of a.reqs as AddRequest[]) commands.add_download({ req });
      return { added: (a.reqs as unknown[]).length, errors: [] };
    },
    pause: (a) => change(find(a.id), { status: "paused", speed: 0, eta: null, connections: 0 }) ?? null,
    resume: (a) => change(find(a.id), { status: "downloading", speed: 3 * MiB, error: null }) ?? null,
    pause_all: () => rows.filter((d) => d.status === "downloading" || d.status === "queued").forEach((d) => change(d, { status: "paused", speed: 0 })) ?? null,
    resume_all: () => rows.filter((d) => d.status === "paused").forEach((d) => change(d, { status: "downloading", speed: 3 * MiB })) ?? null,
    remove: (a) => {
      find(a.id);
      rows = rows.filter((r) => r.id !== a.id);
      emit("download:removed", { id: a.id });
      return null;
    },
    move_up: (a) => change(find(a.id), {}) ?? null,
    set_queue: (a) => change(find(a.id), { queue: a.queue === "scheduled" ? "scheduled" : "main" }) ?? null,
    set_description: (a) => change(find(a.id), { description: String(a.description).slice(0, 500) }) ?? null,
    redownload: (a) => {
      const d = find(a.id);
      return commands.add_download({ req: { url: d.url, fileName: d.fileName } });
    },
    open_file: (a) => (find(a.id), null),
    show_in_folder: (a) => (find(a.id), null),
    open_with: (a) => (find(a.id), null),
    clipboard_read: () => "",
    clipboard_write: () => null,
    extract_links: () => [],
    open_website: () => null,
    export_list: (a) => (a.ids ? (a.ids as unknown[]).length : rows.length),
    import_list: () => ({ added: 0, errors: [] }),
    check_update: () => ({ available: false, latest: "1.0.1", current: "1.0.1", notes: "" }),
    update_video_engine: () => "The video engine is up to date",
    reveal_extension_folder: () => null,
    extension_folder: () => "/usr/share/velloran/extension",
    pick_folder: () => null,
    expand_batch: (a) => {
      const m = /^(.*)\[(\d+)-(\d+)\](.*)$/.exec(String(a.pattern));
      if (!m) throw "Use a [from-to] range in the pattern";
      const out: string[] = [];
      for (let i = Number(m[2]); i <= Number(m[3]); i++) out.push(`${m[1]}${String(i).padStart(m[2].length, "0")}${m[4]}`);
      return out;
    },
    grab_site: (a) => [
      { url: `${a.url}setup.exe`, name: "setup.exe", ext: "exe", foundOn: String(a.url) },
      { url: `${a.url}manual.pdf`, name: "manual.pdf", ext: "pdf", foundOn: String(a.url) },
    ],
    verify: (a) => ({ algo: a.algo, expected: a.expected, actual: "9f2c1a7be04d33aa1f0e9f2c1a7be04d33aa1f0e9f2c1a7be04d33aa1f0e1234", ok: a.expected ? false : null }),
    pending_add: () => ({ name: "sample-video.mp4", dir: "/home/user/Downloads/Velloran/Video", kind: "http", category: "Video", title: "", url: "https://www.example.com/sample-video.mp4", size: 52 * MiB, formatLabel: null, thumbnail: null }),
    confirm_add: (a) => commands.add_download({ req: { url: "https://www.example.com/sample-video.mp4", fileName: (a.fileName as string | null) ?? "sample-video.mp4" } }),
    cancel_add: () => null,
    fit_window: () => null,
    close_popup: () => null,
    minimize_popup: () => null,
    open_main: () => null,
    suppress_complete_popup: () => null,
  };

  return {
    emit,
    get rows() {
      return rows;
    },
    async invoke(command, args) {
      await new Promise((r) => setTimeout(r, 20));
      const body = commands[command];
      if (!body) throw `unknown command ${command}`;
      return body(args);
    },
    async listen(event, handler): Promise<Unlisten> {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
    window_op: () => undefined,
    open_dialog: async () => null,
    save_dialog: async () => null,
  };
}

export function install_mock(): void {
  const g = globalThis as { __velloranMock?: Transport; __velloranMockScenario?: string; __velloranMockTheme?: string };
  g.__velloranMock = make_mock(g.__velloranMockScenario ?? "busy", g.__velloranMockTheme ?? "light");
}
