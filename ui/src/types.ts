// The records the page receives from the native side, as JSON objects.

export type DownloadKind = "http" | "media" | "torrent";
export type DownloadStatus =
  | "queued" | "probing" | "downloading" | "merging" | "verifying"
  | "paused" | "completed" | "failed" | "seeding";
export type Category =
  | "Video" | "Music" | "Documents" | "Compressed" | "Programs" | "Images" | "Torrents" | "Other";

export const CATEGORIES: Category[] = [
  "Video", "Music", "Documents", "Compressed", "Programs", "Images", "Torrents", "Other",
];

export interface Segment { start: number; end?: number; pos: number }
export interface MediaChoice { format?: string | null; label?: string | null; audioFormat?: string | null; audioKbps?: number | null }
export interface Checksum { algo: string; expected?: string | null; actual?: string | null; ok?: boolean | null }

export interface Download {
  id: string;
  kind: DownloadKind;
  url: string;
  pageUrl?: string | null;
  title: string;
  fileName: string;
  dir: string;
  category: Category | string;
  status: DownloadStatus;
  total: number;
  done: number;
  speed: number;
  eta?: number | null;
  connections: number;
  maxConnections: number;
  resumable: boolean;
  segments: Segment[];
  error?: string | null;
  createdAt: number;
  finishedAt?: number | null;
  queue: string;
  description?: string | null;
  checksum?: Checksum | null;
  media?: MediaChoice | null;
  peers?: number | null;
  uploadSpeed?: number | null;
  thumbnail?: string | null;
  [key: string]: unknown;
}

export interface DownloadTick {
  id: string;
  status: DownloadStatus;
  done: number;
  total: number;
  speed: number;
  eta?: number | null;
  connections: number;
  peers?: number | null;
  uploadSpeed?: number | null;
  // The connections' live positions, sent while a file download runs.
  segments?: Segment[];
}

export interface Schedule { enabled: boolean; startMinute: number; stopMinute: number; days: number[]; whenDone: string }

// The page only names the keys it reads; the record is always sent back whole.
export interface Settings {
  downloadDir: string;
  speedLimitKbps: number;
  theme: "light" | "dark" | "system" | string;
  onboardingDone: boolean;
  schedule: Schedule;
  [key: string]: unknown;
}

export interface AddRequest {
  url: string;
  kind?: DownloadKind | null;
  title?: string | null;
  fileName?: string | null;
  pageUrl?: string | null;
  thumbnail?: string | null;
  cookies?: string | null;
  dir?: string | null;
  queue?: string | null;
  description?: string | null;
  headers?: Record<string, string>;
  checksum?: { algo: string; expected: string } | null;
  media?: MediaChoice | null;
  sizeHint?: number | null;
  connections?: number | null;
  torrentSelection?: number[] | null;
  startPaused?: boolean;
}

export interface FormatOption {
  id: string;
  selector: string;
  label: string;
  ext: string;
  height?: number | null;
  fps?: number | null;
  vcodec?: string | null;
  acodec?: string | null;
  size?: number | null;
  sizeIsEstimate?: boolean;
  kind: "video" | "audio" | "convert" | string;
  tbr?: number | null;
}

export interface PlaylistEntry { url: string; title: string; duration?: number | null }
export interface TorrentFileInfo { index: number; name: string; size: number }

export type ProbeResult =
  | { type: "file"; url: string; fileName: string; size?: number | null; resumable: boolean; mime?: string | null; category: string }
  | {
      type: "media"; url: string; title: string; thumbnail?: string | null; duration?: number | null;
      uploader?: string | null; extractor?: string | null; formats: FormatOption[];
      isPlaylist: boolean; entries: PlaylistEntry[];
    }
  | { type: "torrent"; name: string; infoHash: string; total: number; files: TorrentFileInfo[] };

export interface TorrentPreview { name: string; infoHash: string; total: number; files: TorrentFileInfo[] }
