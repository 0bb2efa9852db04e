// Small download records for the tests.
import type { Download } from "../src/types";

let next = 0;
export function dl(over: Partial<Download> = {}): Download {
  next += 1;
  return {
    id: `d${next}`, kind: "http", url: `https://example.test/file${next}.bin`, pageUrl: null,
    title: "", fileName: `file${next}.bin`, dir: "/home/u/Downloads", category: "Other",
    status: "queued", total: 0, done: 0, speed: 0, eta: null, connections: 0, maxConnections: 8,
    resumable: true, segments: [], error: null, createdAt: 1000 + next, finishedAt: null,
    queue: "main", description: "", checksum: null, media: null, peers: null, thumbnail: null,
    ...over,
  };
}
