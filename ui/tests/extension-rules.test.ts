import { describe, expect, it } from "vitest";
import {
  cookieHeader,
  cookieJar,
  fileExtension,
  mediaChoice,
  readSettings,
  siteExcluded,
  takesOver,
  typeListed,
  type CaptureSettings,
} from "../../extension/src/rules";

const settings = (over: Partial<CaptureSettings> = {}): CaptureSettings => ({
  captureAll: false,
  captureExtensions: "ZIP ISO R0* 7Z",
  excludedSites: "update.example.com downloads.example.org",
  showVideoButton: true,
  ...over,
});

describe("which downloads the extension takes over", () => {
  it.each([
    ["listed type", {}, { url: "https://a.test/f/file.ZIP" }, true],
    ["name decides over the link", {}, { url: "https://a.test/get?id=4", fileName: "setup.iso" }, true],
    ["link's extension when the name has none", {}, { url: "https://a.test/x.7z", fileName: "download" }, true],
    ["prefix entry", {}, { url: "https://a.test/part.r07" }, true],
    ["prefix entry needs the prefix", {}, { url: "https://a.test/part.rar" }, false],
    ["type not listed", {}, { url: "https://a.test/report.pdf" }, false],
    ["no extension at all", {}, { url: "https://a.test/download" }, false],
    ["every type", { captureAll: true }, { url: "https://a.test/report.pdf" }, true],
    ["excluded file host", { captureAll: true }, { url: "https://update.example.com/kb.iso" }, false],
    ["host under an excluded site", { captureAll: true }, { url: "https://cdn.downloads.example.org/a.zip" }, false],
    ["excluded page", { captureAll: true }, { url: "https://cdn.test/a.zip", pageUrl: "https://downloads.example.org/p" }, false],
    ["look-alike host is not excluded", { captureAll: true }, { url: "https://badupdate.example.com/a.zip" }, true],
    ["blob: stays with the browser", { captureAll: true }, { url: "blob:https://a.test/5d1f" }, false],
    ["data: stays with the browser", { captureAll: true }, { url: "data:application/zip;base64,AA==" }, false],
  ] as const)("%s", (_name, over, facts, expected) => {
    expect(takesOver(settings(over), facts)).toBe(expected);
  });

  it("reads the type list in any case and spacing", () => {
    expect(typeListed("zip", "  exe\n\tZip ")).toBe(true);
    expect(typeListed("zip", "")).toBe(false);
    expect(typeListed("", "*")).toBe(false);
    expect(typeListed("anything", "*")).toBe(true);
  });

  it("takes a file's extension from its last part", () => {
    expect(fileExtension("/home/u/Downloads/a.tar.GZ")).toBe("gz");
    expect(fileExtension("C:\\Users\\u\\Downloads\\setup.EXE")).toBe("exe");
    expect(fileExtension("https://a.test/dir.v2/file?x=a.zip#b.iso")).toBe("");
    expect(fileExtension(".bashrc")).toBe("");
  });

  it("reads excluded sites written as links or with a leading dot", () => {
    expect(siteExcluded("dl.example.net", "https://example.net/path")).toBe(true);
    expect(siteExcluded("dl.example.net", "*.example.net")).toBe(true);
    expect(siteExcluded("dl.example.net", "")).toBe(false);
  });

  it("reads only a successful settings reply", () => {
    expect(readSettings({ ok: false, error: "Velloran is not running and could not be started" })).toBeNull();
    expect(readSettings(undefined)).toBeNull();
    expect(
      readSettings({ ok: true, captureAll: false, captureExtensions: "ZIP", excludedSites: "", showVideoButton: true }),
    ).toEqual({ captureAll: false, captureExtensions: "ZIP", excludedSites: "", showVideoButton: true });
  });
});

describe("what the extension sends", () => {
  const cookies = [
    { domain: "a.test", path: "/", secure: false, httpOnly: true, name: "sid", value: "1" },
    { domain: ".a.test", path: "/f", secure: true, httpOnly: false, expirationDate: 1.8e9, name: "t", value: "x=y" },
  ];

  it("turns the browser's cookies into a header and a list", () => {
    expect(cookieHeader(cookies)).toBe("sid=1; t=x=y");
    expect(cookieJar(cookies)[0]).toEqual({ domain: "a.test", path: "/", secure: false, httpOnly: true, expires: 0, name: "sid", value: "1" });
    expect(cookieJar(cookies)[1].expires).toBe(1.8e9);
  });

  it("sends a chosen format as the program's add dialog does", () => {
    const base = { id: "18", selector: "18+140", label: "360p", ext: "mp4", size: 1000, sizeIsEstimate: false, tbr: 191.6 };
    expect(mediaChoice({ ...base, kind: "video" })).toEqual({ format: "18+140", formatLabel: "360p MP4" });
    expect(mediaChoice({ ...base, kind: "audio", label: "Audio 129 kbps", ext: "m4a" })).toEqual({
      format: "18+140",
      formatLabel: "Audio 129 kbps M4A",
    });
    expect(mediaChoice({ ...base, kind: "convert", label: "MP3 192 kbps", ext: "mp3" })).toEqual({
      audioFormat: "mp3",
      audioKbps: 192,
      formatLabel: "MP3 192 kbps",
    });
    expect(mediaChoice({ ...base, kind: "convert", label: "MP3", ext: "mp3", tbr: null }).audioKbps).toBe(320);
  });
});
