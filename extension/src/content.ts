// The Download button on videos: shown over the video under the pointer when the program's
// showVideoButton setting is on. It asks the program which formats the page offers and sends
// the chosen one. Runs in every page, so it stays small, touches nothing of the page but its own
// element, and puts no page text into markup. The page must not be able to drive it: its element
// is closed to the page's scripts, and it follows only the user's own pointer and clicks, never
// events a script made. Nor may the page trick the user into clicking it: a click counts only
// when the button was plainly in sight, unchanged for a moment, under the pointer. It runs in
// every frame, so a player embedded from another page gets the button in its own frame; the
// background then probes that frame's address with the top page as referrer.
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
  // How long the button, or the list of formats, must have been in sight and unchanged before a
  // click on it counts (about what browsers wait before their permission prompts take clicks).
  const SETTLE_MS = 500;
  // A change of place smaller than this is the browser's rounding, not a move.
  const MOVE_TOLERANCE_PX = 1;

  let host: HTMLElement | null = null;
  let button: HTMLButtonElement;
  let panel: HTMLDivElement;
  let video: HTMLVideoElement | null = null;
  let hideTimer = 0;
  let busy = false;
  let root: ShadowRoot;

  // No shadow under the button: where visibility is tracked, one that reaches over the list
  // below counts as covering it. The button and the list are held to the right, so that the
  // list opens below the button without moving it.
  const STYLE = `
    :host { all: initial; }
    .box { display: flex; flex-direction: column; align-items: flex-end; }
    .dl { font: 600 13px/1 system-ui, sans-serif; color: #fff; background: #0891b2; border: 0;
          border-radius: 6px; padding: 7px 10px; cursor: pointer; box-shadow: 0 0 0 1px rgba(255,255,255,.6); }
    .dl:not(.ready) { cursor: default; }
    .dl.ready:hover { background: #0e7490; }
    .panel { margin-top: 6px; min-width: 220px; max-width: 320px; max-height: 320px; overflow: auto;
             background: #fff; color: #111; border-radius: 8px; padding: 6px;
             font: 13px/1.35 system-ui, sans-serif; box-shadow: 0 4px 16px rgba(0,0,0,.35); }
    .panel[hidden] { display: none; }
    .group { font-weight: 600; color: #555; margin: 6px 4px 2px; }
    .fmt { display: flex; justify-content: space-between; gap: 12px; width: 100%; border: 0;
           background: none; text-align: left; padding: 6px; border-radius: 5px; cursor: default; font: inherit; color: inherit; }
    .panel.ready .fmt { cursor: pointer; }
    .panel.ready .fmt:hover { background: #e0f2fe; }
    .size { color: #666; white-space: nowrap; }
    .note { padding: 6px; }
  `;

  // The host's own styles, every one important: a page rule, even an important one, loses to
  // them. Where it sits is set the same way (`setStyle`).
  const HOST_STYLE = "all:initial !important;position:fixed !important;z-index:2147483647 !important;" +
    "top:0 !important;left:0 !important;display:none !important";
  let hostStyle = HOST_STYLE;
  // What was set, as set: the browser reports a value back in its own rounding, which would
  // never equal ours.
  const styled = new Map<string, string>();
  function setStyle(name: string, value: string): boolean {
    if (!host || styled.get(name) === value) return false;
    styled.set(name, value);
    host.style.setProperty(name, value, "important");
    hostStyle = host.style.cssText;
    return true;
  }
  // Where the button was when it last moved: only a move beyond the tolerance from there counts
  // as a change, so many small ones add up to one.
  let placedAt: { left: number; top: number } | null = null;
  function moveTo(left: number, top: number): void {
    // A page's CSS zoom scales the host's own lengths too: they are given in its zoomed pixels.
    const zoom = (host as unknown as { currentCSSZoom?: number }).currentCSSZoom || 1;
    setStyle("left", `${left / zoom}px`);
    setStyle("top", `${top / zoom}px`);
    if (placedAt && Math.abs(left - placedAt.left) <= MOVE_TOLERANCE_PX && Math.abs(top - placedAt.top) <= MOVE_TOLERANCE_PX) return;
    placedAt = { left, top };
    changed();
  }

  function build(): void {
    host = document.createElement("velloran-video-button");
    host.style.cssText = HOST_STYLE;
    hostStyle = host.style.cssText;
    root = host.attachShadow({ mode: "closed" });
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
    const box = document.createElement("div");
    box.className = "box";
    box.append(button, panel);
    root.append(style, box);
    button.addEventListener("click", (e) => {
      if (counts(e, button)) void choose();
    });
    host.addEventListener("mouseenter", () => window.clearTimeout(hideTimer));
    host.addEventListener("mouseleave", hideSoon);
    document.documentElement.appendChild(host);
    // A page that rewrites the host's style, or moves the host elsewhere, gets ours back, and
    // the button counts as changed.
    const restore = new MutationObserver(() => {
      if (!host) return;
      if (host.style.cssText !== hostStyle) {
        host.style.cssText = hostStyle;
        changed();
      }
      if (host.parentNode !== document.documentElement) {
        document.documentElement.appendChild(host);
        changed();
      }
    });
    restore.observe(host, { attributes: true });
    restore.observe(document.documentElement, { childList: true });
    watchSight();
  }

  // The window's part that shows the page, without its scroll bars, in the window's pixels.
  const view = () => ({
    width: window.visualViewport?.width ?? document.documentElement.clientWidth,
    height: window.visualViewport?.height ?? document.documentElement.clientHeight,
  });

  // Over the video's top right corner, inside the window. Measured in the window's pixels
  // (what the video's box is given in), whatever zoom the page applies.
  function place(): void {
    if (!host || !video) return;
    const r = video.getBoundingClientRect();
    if (!video.isConnected || r.width < MIN_WIDTH || r.height < MIN_HEIGHT) {
      hide();
      return;
    }
    if (setStyle("display", "block")) changed();
    const width = host.getBoundingClientRect().width;
    moveTo(Math.round(Math.max(4, Math.min(r.right, view().width) - width - 8)), Math.round(Math.max(4, r.top + 8)));
  }

  function hide(): void {
    if (busy || !host) return;
    if (setStyle("display", "none")) changed();
    placedAt = null;
    if (!panel.hidden) changed();
    panel.hidden = true;
    video = null;
  }

  // The list opened, closed or changed: the host is as wide as its widest part, and it is placed
  // again at once, before the browser draws it anywhere else.
  function panelChanged(): void {
    changed();
    place();
  }

  function hideSoon(): void {
    window.clearTimeout(hideTimer);
    hideTimer = window.setTimeout(hide, HIDE_AFTER_MS);
  }

  // ---- in sight before a click counts ------------------------------------------------------------

  // When the button last appeared, moved or changed (its place, its style, the panel's content).
  let changedAt = 0;
  let readyTimer = 0;
  function changed(): void {
    changedAt = performance.now();
    refreshReady();
  }

  // Where the browser reports what is really painted (Chromium's visibility tracking of
  // intersection observers), the time since which each of our elements has been seen whole and
  // unobscured; elsewhere the checks at the click stand alone.
  const tracked = typeof IntersectionObserverEntry !== "undefined" && "isVisible" in IntersectionObserverEntry.prototype;
  const seenSince = new WeakMap<Element, number>();
  let sight: IntersectionObserver | null = null;
  function watchSight(): void {
    if (!tracked) return;
    sight = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          const seen = (entry as IntersectionObserverEntry & { isVisible?: boolean }).isVisible === true;
          if (!seen) seenSince.delete(entry.target);
          else if (!seenSince.has(entry.target)) seenSince.set(entry.target, entry.time);
        }
        refreshReady();
      },
      { threshold: [1], trackVisibility: true, delay: 100 } as IntersectionObserverInit,
    );
    sight.observe(button);
    sight.observe(panel);
  }

  // Whether the element has been in place long enough: "seen" when the browser also reports it
  // unobscured all that time, "unseen" where it cannot say. Chromium reports everything below a
  // page's top layer (an open popover, say a cookie notice) as obscured wherever it lies: there
  // the checks at the click decide, as in a browser without tracking.
  type Sight = "seen" | "unseen" | null;
  function settled(target: Element, now: number): Sight {
    if (now - changedAt < SETTLE_MS) return null;
    if (!tracked) return "unseen";
    const since = seenSince.get(target);
    if (since !== undefined && now - since >= SETTLE_MS) return "seen";
    return anyElement(onTopLayer) ? "unseen" : null;
  }

  // The styles by which an element and what holds it can be drawn hidden, faint or cut away
  // while still taking clicks. Our own elements are checked too: the page cannot reach them,
  // but nothing is assumed.
  function drawnPlainly(target: Element): boolean {
    if (!host || host.parentNode !== document.documentElement) return false;
    return plain(target);
  }
  function plain(target: Element): boolean {
    const own = getComputedStyle(target);
    if (own.visibility !== "visible") return false;
    for (let at: Element | null = target; at; ) {
      const s = getComputedStyle(at);
      const mask = s.maskImage || (s as unknown as { webkitMaskImage?: string }).webkitMaskImage || "none";
      if (
        s.display === "none" ||
        Number(s.opacity) < 1 ||
        s.filter !== "none" ||
        s.clipPath !== "none" ||
        mask !== "none" ||
        s.transform !== "none" ||
        s.mixBlendMode !== "normal" ||
        (s.clip !== "" && s.clip !== "auto") ||
        (s as unknown as { contentVisibility?: string }).contentVisibility === "hidden"
      ) {
        return false;
      }
      at = at.parentElement ?? ((at.getRootNode() as ShadowRoot).host ?? null);
    }
    return true;
  }

  const overlaps = (a: DOMRect, b: DOMRect) => a.right > b.left && a.left < b.right && a.bottom > b.top && a.top < b.bottom;
  const matches = (el: Element, selector: string) => {
    try {
      return el.matches(selector);
    } catch {
      // an older browser without the selector has no such element either
      return false;
    }
  };
  // Whether `test` holds for any element of the page, in its document or its open shadow roots.
  function anyElement(test: (el: Element) => boolean): boolean {
    const pending: ParentNode[] = [document];
    while (pending.length) {
      for (const el of Array.from(pending.pop()!.querySelectorAll("*"))) {
        if (el === host) continue;
        if (el.shadowRoot) pending.push(el.shadowRoot);
        if (test(el)) return true;
      }
    }
    return false;
  }
  const onTopLayer = (el: Element) => matches(el, ":popover-open") || matches(el, ":modal") || matches(el, ":fullscreen");
  // Whether an element of the page sits on the top layer over `over` (the button with its list),
  // or at the top of the stacking order over it, which would cover it also when it lets clicks
  // through. A modal dialog's backdrop and a full-screen element cover the whole window; a
  // popover covers what its box does. Elements inside open shadow roots are looked at too.
  function laidOver(over: DOMRect): boolean {
    return anyElement((el) => {
      if (matches(el, ":modal") || matches(el, ":fullscreen")) return true;
      const top = matches(el, ":popover-open") || getComputedStyle(el).zIndex === "2147483647";
      return top && overlaps(el.getBoundingClientRect(), over);
    });
  }

  // Nothing of the page is drawn over the element: at the click and over the whole of the
  // element (as far as it is inside the window and, for a format, inside the list), the topmost
  // element is ours, and nothing of the page's top layer or top of the stacking order lies over
  // the button or its list.
  function uncovered(target: Element, x: number, y: number): boolean {
    if (!host) return false;
    let r = target.getBoundingClientRect();
    if (target !== button && !panel.hidden) {
      const o = panel.getBoundingClientRect();
      const left = Math.max(r.left, o.left);
      const top = Math.max(r.top, o.top);
      r = new DOMRect(left, top, Math.min(r.right, o.right) - left, Math.min(r.bottom, o.bottom) - top);
    }
    const ours = (px: number, py: number) => {
      const at = root.elementFromPoint(px, py);
      return !!at && target.contains(at);
    };
    // The corner's radius as drawn, with the page's zoom.
    const zoom = (target as unknown as { currentCSSZoom?: number }).currentCSSZoom || 1;
    const round = (parseFloat(getComputedStyle(target).borderTopLeftRadius) || 0) * zoom;
    return document.elementFromPoint(x, y) === host && ours(x, y) && unhidden(host, r, host.getBoundingClientRect(), ours, round);
  }

  // Where the browser does not report what is painted (Firefox, which can tell a frame's
  // element from its id instead), the background asks the frame that holds a video's frame
  // whether that frame is drawn plainly, and nothing of this page lies over `area`, the part of
  // it where the button is (in the frame's own pixels). The answer carries the same part in this
  // frame's pixels and this frame's id, so the question goes on up to the top.
  const frameIdOf = (api.runtime as unknown as { getFrameId?: (target: unknown) => number }).getFrameId;
  if (frameIdOf) {
    api.runtime.onMessage.addListener((message, sender, sendResponse) => {
      if (sender.id !== api.runtime.id || sender.tab || message?.kind !== "frame-shown") return false;
      const frame = Array.from(document.querySelectorAll("iframe, frame")).find((f) => frameIdOf(f) === message.frameId);
      const a = message.area;
      if (!frame || ![a?.left, a?.top, a?.width, a?.height].every(Number.isFinite)) return false;
      const r = frame.getBoundingClientRect();
      const s = getComputedStyle(frame);
      const left = r.left + frame.clientLeft + parseFloat(s.paddingLeft);
      const top = r.top + frame.clientTop + parseFloat(s.paddingTop);
      const area = new DOMRect(left + a.left, top + a.top, a.width, a.height);
      sendResponse({
        shown: plain(frame) && unhidden(frame, area),
        parent: window === window.top ? 0 : frameIdOf(window),
        area: { left: area.left, top: area.top, width: area.width, height: area.height },
      });
      return false;
    });
  }

  // The topmost element is `target` at the middle and the corners of `r` (as far as it is
  // inside the window), and nothing of the page's top layer or top of the stacking order lies
  // over `over`.
  function unhidden(target: Element, r: DOMRect, over: DOMRect = r, inside?: (x: number, y: number) => boolean, round = 0): boolean {
    const left = Math.max(r.left, 0);
    const top = Math.max(r.top, 0);
    r = new DOMRect(left, top, Math.min(r.right, view().width) - left, Math.min(r.bottom, view().height) - top);
    if (r.width < 4 || r.height < 4) return false;
    // Inside a rounded corner of radius `round`.
    const inset = 2 + 0.3 * round;
    const points: [number, number][] = [
      [r.left + r.width / 2, r.top + r.height / 2],
      [r.left + inset, r.top + inset],
      [r.right - inset, r.top + inset],
      [r.left + inset, r.bottom - inset],
      [r.right - inset, r.bottom - inset],
    ];
    for (const [px, py] of points) {
      if (document.elementFromPoint(px, py) !== target) return false;
      if (inside && !inside(px, py)) return false;
    }
    return !laidOver(over);
  }

  // Whether a click on one of our elements is the user's, on an element they could see: null
  // when it is not; else whether the browser saw it unobscured, or only the checks here did
  // (an add from such a click is confirmed in the program's own window).
  function counts(e: MouseEvent, target: Element): Sight {
    if (!e.isTrusted) return null;
    // A format is seen as part of the list that holds it.
    const sight = settled(target === button ? button : panel, performance.now());
    return sight && drawnPlainly(target) && uncovered(target, e.clientX, e.clientY) ? sight : null;
  }
  // The button and the list look ready to take clicks once they do (a page cannot see this).
  function refreshReady(): void {
    if (!host) return;
    window.clearTimeout(readyTimer);
    const now = performance.now();
    const ready = (target: Element) => !!settled(target, now) && drawnPlainly(target);
    button.classList.toggle("ready", ready(button));
    panel.classList.toggle("ready", !panel.hidden && ready(panel));
    if (now - changedAt < SETTLE_MS) readyTimer = window.setTimeout(refreshReady, SETTLE_MS - (now - changedAt) + 10);
    else if (tracked) {
      const waiting = [button, panel].map((t) => seenSince.get(t)).filter((t): t is number => t !== undefined && now - t < SETTLE_MS);
      if (waiting.length) readyTimer = window.setTimeout(refreshReady, SETTLE_MS - (now - Math.max(...waiting)) + 10);
    }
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
        if (!panel.hidden) changed();
        panel.hidden = true;
        placedAt = null;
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
    panelChanged();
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

  // Where the button and its list are, for a frame's check of the frames that hold it.
  function area(): Record<string, number> | undefined {
    const r = host?.getBoundingClientRect();
    return r && { left: r.left, top: r.top, width: r.width, height: r.height };
  }

  async function choose(): Promise<void> {
    if (busy) return;
    if (!panel.hidden) {
      panel.hidden = true;
      panelChanged();
      return;
    }
    busy = true;
    note("Looking for formats…");
    // The background probes the tab's own address; the page's idea of it is not asked.
    const reply = await ask({ kind: "probe", area: area() });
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
          const sight = counts(e, b);
          if (sight) void send(f, sight);
        });
        panel.append(b);
      }
    }
    panelChanged();
  }

  // The background takes the address, title and format from its own probe of this tab.
  async function send(format: Record<string, any>, sight: Sight): Promise<void> {
    busy = true;
    note("Sending to Velloran…");
    const reply = await ask({ kind: "add", format: format.id, area: area(), ...(sight === "unseen" ? { unseen: true } : {}) });
    busy = false;
    note(reply.ok ? "Sent to Velloran" : String(reply.error));
    hideSoon();
  }

  document.addEventListener("mousemove", onMove, { passive: true, capture: true });
  window.addEventListener("scroll", place, { passive: true, capture: true });
  window.addEventListener("resize", place, { passive: true });
})();
