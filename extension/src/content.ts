// The Download button on videos: shown over the video under the pointer when the program's
// showVideoButton setting is on. It asks the program which formats the page offers and sends
// the chosen one. Runs in every page, so it stays small, touches nothing of the page but its own
// element, and puts no page text into markup. The page must not be able to drive it: its element
// is closed to the page's scripts, and it follows only the user's own pointer and clicks, never
// events a script made.
(() => {
  type Api = typeof chrome;
  const api: Api = (globalThis as unknown as { browser?: Api }).browser ?? chrome;
  // Nothing of a private window goes to the program.
  if (api.extension?.inIncognitoContext) return;
  const ask = (message: Record<string, unknown>): Promise<Record<string, any>> =>
    Promise.resolve(api.runtime.sendMessage(message)).then(
      (r) => r ?? { ok: false, error: "Velloran gave no answer" },
      (e) => ({ ok: false, error: String(e?.message ?? e) }),
    );

  const MIN_WIDTH = 160;
  const MIN_HEIGHT = 90;
  const HIDE_AFTER_MS = 1500;

  let host: HTMLElement | null = null;
  let button: HTMLButtonElement;
  let panel: HTMLDivElement;
  let video: HTMLVideoElement | null = null;
  let hideTimer = 0;
  let busy = false;

  const STYLE = `
    :host { all: initial; }
    .dl { font: 600 13px/1 system-ui, sans-serif; color: #fff; background: #0891b2; border: 0;
          border-radius: 6px; padding: 7px 10px; cursor: pointer; box-shadow: 0 2px 8px rgba(0,0,0,.35); }
    .dl:hover { background: #0e7490; }
    .panel { margin-top: 6px; min-width: 220px; max-width: 320px; max-height: 320px; overflow: auto;
             background: #fff; color: #111; border-radius: 8px; padding: 6px;
             font: 13px/1.35 system-ui, sans-serif; box-shadow: 0 4px 16px rgba(0,0,0,.35); }
    .panel[hidden] { display: none; }
    .group { font-weight: 600; color: #555; margin: 6px 4px 2px; }
    .fmt { display: flex; justify-content: space-between; gap: 12px; width: 100%; border: 0;
           background: none; text-align: left; padding: 6px; border-radius: 5px; cursor: pointer; font: inherit; color: inherit; }
    .fmt:hover { background: #e0f2fe; }
    .size { color: #666; white-space: nowrap; }
    .note { padding: 6px; }
  `;

  function build(): void {
    host = document.createElement("velloran-video-button");
    host.style.cssText = "all:initial;position:fixed;z-index:2147483647;top:0;left:0;display:none";
    const root = host.attachShadow({ mode: "closed" });
    const style = document.createElement("style");
    style.textContent = STYLE;
    button = document.createElement("button");
    button.type = "button";
    button.className = "dl";
    button.textContent = "Download";
    button.title = "Download with Velloran";
    panel = document.createElement("div");
    panel.className = "panel";
    panel.hidden = true;
    root.append(style, button, panel);
    button.addEventListener("click", (e) => {
      if (e.isTrusted) void choose();
    });
    host.addEventListener("mouseenter", () => window.clearTimeout(hideTimer));
    host.addEventListener("mouseleave", hideSoon);
    document.documentElement.appendChild(host);
  }

  // Over the video's top right corner, inside the window.
  function place(): void {
    if (!host || !video) return;
    const r = video.getBoundingClientRect();
    if (!video.isConnected || r.width < MIN_WIDTH || r.height < MIN_HEIGHT) {
      hide();
      return;
    }
    host.style.display = "block";
    const width = Math.max(host.offsetWidth, button.offsetWidth);
    host.style.left = `${Math.max(4, Math.min(r.right, window.innerWidth) - width - 8)}px`;
    host.style.top = `${Math.max(4, r.top + 8)}px`;
  }

  function hide(): void {
    if (busy || !host) return;
    host.style.display = "none";
    panel.hidden = true;
    video = null;
  }

  function hideSoon(): void {
    window.clearTimeout(hideTimer);
    hideTimer = window.setTimeout(hide, HIDE_AFTER_MS);
  }

  // The video under the pointer, also when a player lays a transparent layer over it.
  function videoAt(x: number, y: number): HTMLVideoElement | null {
    for (const v of Array.from(videos)) {
      const r = v.getBoundingClientRect();
      if (r.width >= MIN_WIDTH && r.height >= MIN_HEIGHT && x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) return v;
    }
    return null;
  }

  // The setting is the copy the background keeps from the program's last answer, so hovering
  // a video never starts the program; until the program has ever answered, its default (on).
  const videos = document.getElementsByTagName("video");
  const SETTING = "showVideoButton";
  let enabled: boolean | null = null;

  function setEnabled(value: unknown): void {
    enabled = value !== false;
    if (enabled) {
      if (!host) build();
      track();
    } else if (host) {
      busy = false;
      hide();
    }
  }

  void api.storage.local.get(SETTING).then(
    (got) => setEnabled(got?.[SETTING]),
    () => setEnabled(undefined),
  );
  api.storage.onChanged.addListener((changes, area) => {
    if (area === "local" && SETTING in changes) setEnabled(changes[SETTING].newValue);
  });

  // Where the pointer last was, so the button shows at once when the setting arrives.
  let pointer: { x: number; y: number; path: EventTarget[] } | null = null;

  function track(): void {
    if (!pointer) return;
    const over = videoAt(pointer.x, pointer.y);
    if (over) {
      window.clearTimeout(hideTimer);
      if (over !== video && !busy) {
        video = over;
        panel.hidden = true;
      }
      place();
    } else if (video && !pointer.path.includes(host!)) {
      hideSoon();
    }
  }

  let framePending = false;
  function onMove(e: MouseEvent): void {
    if (!e.isTrusted || enabled !== true || videos.length === 0) return;
    pointer = { x: e.clientX, y: e.clientY, path: e.composedPath() };
    if (framePending) return;
    framePending = true;
    requestAnimationFrame(() => {
      framePending = false;
      if (enabled === true) track();
    });
  }

  function note(text: string): void {
    const p = document.createElement("div");
    p.className = "note";
    p.textContent = text;
    panel.replaceChildren(p);
    panel.hidden = false;
  }

  function sizeText(f: Record<string, any>): string {
    if (typeof f.size !== "number") return "size unknown";
    const units = ["B", "KB", "MB", "GB", "TB"];
    let v = f.size;
    let u = 0;
    while (v >= 1024 && u < units.length - 1) {
      v /= 1024;
      u++;
    }
    const text = `${u === 0 ? v : v.toFixed(v < 10 ? 1 : 0)} ${units[u]}`;
    return f.sizeIsEstimate ? `≈ ${text}` : text;
  }

  async function choose(): Promise<void> {
    if (busy) return;
    if (!panel.hidden) {
      panel.hidden = true;
      return;
    }
    busy = true;
    note("Looking for formats…");
    // The background probes the tab's own address; the page's idea of it is not asked.
    const reply = await ask({ kind: "probe" });
    busy = false;
    if (!reply.ok) {
      note(String(reply.error));
      return;
    }
    const info = reply.info ?? {};
    const formats: Record<string, any>[] = Array.isArray(info.formats) ? info.formats : [];
    if (!formats.length) {
      note("No formats found on this page.");
      return;
    }
    panel.replaceChildren();
    const groups: [string, (kind: string) => boolean][] = [
      ["Video", (k) => k === "video"],
      ["Audio", (k) => k !== "video"],
    ];
    for (const [name, member] of groups) {
      const list = formats.filter((f) => member(String(f.kind)));
      if (!list.length) continue;
      const title = document.createElement("div");
      title.className = "group";
      title.textContent = name;
      panel.append(title);
      for (const f of list) {
        const b = document.createElement("button");
        b.type = "button";
        b.className = "fmt";
        const label = document.createElement("span");
        label.textContent = f.kind === "video" ? `${f.label} ${String(f.ext ?? "").toUpperCase()}` : String(f.label);
        const size = document.createElement("span");
        size.className = "size";
        size.textContent = sizeText(f);
        b.append(label, size);
        b.addEventListener("click", (e) => {
          if (e.isTrusted) void send(f);
        });
        panel.append(b);
      }
    }
  }

  // The background takes the address, title and format from its own probe of this tab.
  async function send(format: Record<string, any>): Promise<void> {
    busy = true;
    note("Sending to Velloran…");
    const reply = await ask({ kind: "add", format: format.id });
    busy = false;
    note(reply.ok ? "Sent to Velloran" : String(reply.error));
    hideSoon();
  }

  document.addEventListener("mousemove", onMove, { passive: true, capture: true });
  window.addEventListener("scroll", place, { passive: true, capture: true });
  window.addEventListener("resize", place, { passive: true });
})();
