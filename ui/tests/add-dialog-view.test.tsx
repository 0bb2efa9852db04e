import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { use_transport, type Transport } from "../src/bridge";
import { AddDownloadDialog } from "../src/components/AddDownloadDialog";
import { ToastHost } from "../src/components/controls";
import type { ProbeResult } from "../src/types";

let answer: ProbeResult;
let sent: [string, Record<string, unknown>][];
beforeEach(() => {
  sent = [];
  const t: Transport = {
    invoke: async (c, a) => {
      sent.push([c, a]);
      if (c === "probe_link") return answer;
      if (c === "add_many") return { added: (a.reqs as unknown[]).length, errors: [] };
      return null;
    },
    listen: async () => () => undefined,
    window_op: () => undefined,
    open_dialog: async () => null,
    save_dialog: async () => null,
  };
  use_transport(t);
});
afterEach(() => {
  cleanup();
  use_transport(null);
});

// Opens the dialog on a link and waits, outside any act() scope, until the read that follows the
// typing pause has drawn `shown`.
async function open_with(url: string, shown: string | RegExp) {
  render(<ToastHost><AddDownloadDialog open seed={{ url }} settings={null} onClose={() => undefined} /></ToastHost>);
  await screen.findByText(shown);
}

describe("add dialog as drawn", () => {
  it("shows a video's formats with badges and sizes, and the audio tab's own list", async () => {
    answer = {
      type: "media", url: "https://v.test/w", title: "Clip", uploader: "Someone", extractor: "site", duration: 65, isPlaylist: false, entries: [],
      formats: [
        { id: "a", selector: "s1", label: "2160p", ext: "mp4", kind: "video", height: 2160, size: 1536, sizeIsEstimate: true },
        { id: "b", selector: "s2", label: "1080p", ext: "webm", kind: "video", height: 1080, size: null, vcodec: "vp9", acodec: "opus" },
        { id: "c", selector: "s3", label: "MP3", ext: "mp3", acodec: "MP3", kind: "convert", tbr: 191.6 },
        { id: "d", selector: "s4", label: "Audio", ext: "m4a", acodec: "mp4a.40.2", kind: "audio" },
      ],
    };
    await open_with("https://v.test/w", "Someone · site · 1:05");
    expect(screen.getByText("Someone · site · 1:05")).toBeTruthy();
    expect(screen.getByText("4K")).toBeTruthy();
    expect(screen.getByText("≈ 1.5 KB")).toBeTruthy();
    expect(screen.getByText("size unknown")).toBeTruthy();
    expect(screen.getByText("WEBM · vp9")).toBeTruthy();
    expect(document.querySelector(".fmt.on")?.textContent).toContain("1080p");
    fireEvent.click(screen.getByRole("tab", { name: "Audio" }));
    expect(screen.queryByText("4K")).toBeNull();
    // A conversion says "MP3" once; a sound-only stream names its container and its codec.
    expect([...document.querySelectorAll(".fmt .flabel + .fdet")].map((e) => e.textContent)).toEqual(["MP3", "M4A · mp4a.40.2"]);
    fireEvent.click(document.querySelector(".fmt")!);
    fireEvent.click(screen.getByRole("button", { name: "Download" }));
    await waitFor(() => expect(sent.at(-1)).toMatchObject(["add_download", { req: { kind: "media", title: "Clip", media: { audioFormat: "mp3", audioKbps: 192, label: "MP3" } } }]));
  });

  it("lists a torrent's files, selects none or all, and disables adding with none", async () => {
    answer = { type: "torrent", name: "Pack", infoHash: "0123456789abcdef0123", total: 3072, files: [{ index: 0, name: "a.mkv", size: 1024 }, { index: 1, name: "b.mkv", size: 2048 }] };
    await open_with("magnet:?xt=urn:btih:0123456789abcdef0123", "0123456789ab…");
    expect(document.querySelector(".psub")?.textContent).toMatch(/^2 files · 3\.0 KB · /);
    expect(screen.getByText("3.0 KB selected")).toBeTruthy();
    fireEvent.click(screen.getByText("Select none"));
    expect(screen.getByText("0 B selected")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Download" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByText("b.mkv"));
    expect(screen.getByText("Select all")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    await waitFor(() => expect(sent.at(-1)).toMatchObject(["add_download", { req: { kind: "torrent", queue: "scheduled", torrentSelection: [1] } }]));
  });

  it("counts one file and one video in the singular", async () => {
    answer = { type: "torrent", name: "One", infoHash: "0123456789abcdef0123", total: 1024, files: [{ index: 0, name: "a.mkv", size: 1024 }] };
    await open_with("magnet:?xt=urn:btih:0123456789abcdef0123", "a.mkv");
    expect(document.querySelector(".psub")?.textContent).toMatch(/^1 file · 1\.0 KB · /);
    cleanup();
    answer = {
      type: "media", url: "https://v.test/p", title: "List", extractor: "site", isPlaylist: true, formats: [],
      entries: [{ url: "https://v.test/1", title: "First", duration: 5 }],
    };
    await open_with("https://v.test/p", "site · 1 video");
    fireEvent.click(screen.getByRole("button", { name: "Download" }));
    expect(await screen.findByText("1 video added")).toBeTruthy();
  });

  it("the playlist and torrent checklists are one tab stop each: arrows move, Space ticks", async () => {
    const cases: [ProbeResult, string, string][] = [
      [{ type: "torrent", name: "Pack", infoHash: "0123456789abcdef0123", total: 3072, files: [{ index: 0, name: "a.mkv", size: 1024 }, { index: 1, name: "b.mkv", size: 2048 }, { index: 2, name: "c.mkv", size: 0 }] },
        "magnet:?xt=urn:btih:0123456789abcdef0123", "c.mkv"],
      [{ type: "media", url: "https://v.test/list", title: "List", isPlaylist: true, formats: [],
        entries: [{ url: "https://v.test/1", title: "One", duration: 1 }, { url: "https://v.test/2", title: "Two", duration: 2 }, { url: "https://v.test/3", title: "Three", duration: 3 }] },
        "https://v.test/list", "Three"],
    ];
    for (const [result, link, last] of cases) {
      answer = result;
      await open_with(link, last);
      const options = screen.getAllByRole("option");
      expect(options.map((o) => o.tabIndex)).toEqual([0, -1, -1]);
      options[0].focus();
      fireEvent.keyDown(options[0], { key: "ArrowDown" });
      expect(document.activeElement).toBe(options[1]);
      fireEvent.keyDown(options[1], { key: " " });
      expect(options[1].getAttribute("aria-selected")).toBe("false");
      fireEvent.keyDown(options[1], { key: "End" });
      expect(document.activeElement?.textContent).toContain(last);
      expect(screen.getAllByRole("option").map((o) => o.tabIndex)).toEqual([-1, -1, 0]);
      cleanup();
    }
  });

  it("offers a plain-file read after a failed read of a web link", async () => {
    answer = { type: "file", url: "https://a.test/page", fileName: "page.html", size: 10, resumable: false, category: "Other" };
    const t: Transport = {
      invoke: async (c, a) => {
        sent.push([c, a]);
        if (c === "probe_link" && !a.forceFile) throw "Unsupported URL";
        return answer;
      },
      listen: async () => () => undefined, window_op: () => undefined, open_dialog: async () => null, save_dialog: async () => null,
    };
    use_transport(t);
    await open_with("https://a.test/page", "Unsupported URL");
    fireEvent.click(screen.getByText("Download as a plain file instead"));
    await screen.findByText("10 B · Other · Single connection (server has no resume)");
    expect(sent.at(-1)).toEqual(["probe_link", { url: "https://a.test/page", pageUrl: null, forceFile: true }]);
  });

  it("the plain-file offer on a server that is down adds the download and closes the dialog", async () => {
    let closed = 0;
    const t: Transport = {
      invoke: async (c, a) => {
        sent.push([c, a]);
        if (c === "probe_link") throw "Could not connect to the server";
        return null;
      },
      listen: async () => () => undefined, window_op: () => undefined, open_dialog: async () => null, save_dialog: async () => null,
    };
    use_transport(t);
    render(<ToastHost><AddDownloadDialog open seed={{ url: "https://down.test/big.iso" }} settings={null} onClose={() => { closed += 1; }} /></ToastHost>);
    await screen.findByText("Could not connect to the server");
    fireEvent.click(screen.getByText("Download as a plain file instead"));
    await waitFor(() => expect(closed).toBe(1));
    expect(sent.filter(([c]) => c === "add_download").map(([, a]) => a.req)).toMatchObject([{ url: "https://down.test/big.iso", kind: "http" }]);
    expect(await screen.findByText("Added as a plain file")).toBeTruthy();
  });

  it("says why two links pasted together cannot be added, with no plain-file offer", async () => {
    await open_with("https://a.test/one.iso\nhttps://b.test/two.iso", /^These are 2 links/);
    const said = screen.getByRole("alert");
    expect(said.textContent).toMatch(/^These are 2 links/);
    expect(screen.getByRole("textbox", { name: "Link" }).getAttribute("aria-describedby")).toBe(said.id);
    expect(screen.queryByText("Download as a plain file instead")).toBeNull();
    expect((screen.getByRole("button", { name: "Download" }) as HTMLButtonElement).disabled).toBe(true);
    expect(sent.some(([c]) => c === "probe_link")).toBe(false);
  });
});
