// Measurements the browser runs shared by the end-to-end runs.

// Scrolls the download list 90 frames, 240 px a frame; frames longer than two vsyncs count as
// dropped. Returns the count of those, the median frame and the rows in the page.
export async function scroll_frames(page) {
  return page.evaluate(async () => {
    const list = document.querySelector(".list");
    const frames = [];
    let last = performance.now();
    for (let i = 0; i < 90; i++) {
      list.scrollTop += 240;
      await new Promise((r) => requestAnimationFrame(() => r()));
      const now = performance.now();
      frames.push(now - last);
      last = now;
    }
    frames.sort((a, b) => a - b);
    return { long: frames.filter((f) => f > 33.4).length, median: frames[45], rows: document.querySelectorAll(".row").length };
  });
}

// Notes in the page every percentage the row of `name` shows while it downloads, from now on, so
// that a transfer of a few seconds is followed whole however late the test looks. The answer's
// `read()` gives them in the order shown.
export async function note_percentages(page, name) {
  await page.evaluate((name) => {
    const seen = (window.__percentages ??= {})[name] = [];
    const note = () => {
      const row = [...document.querySelectorAll(".row")].find((r) => r.textContent.includes(name));
      const m = /^Downloading ([\d.]+)%$/.exec(row?.querySelector(".meta .st")?.textContent ?? "");
      if (m && seen.at(-1) !== Number(m[1])) seen.push(Number(m[1]));
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  }, name);
  return { read: () => page.evaluate((name) => window.__percentages[name], name) };
}

// Where the toasts stand against the open dialog: the points of the dialog (every 6 px, its
// rounded corners left out) where a toast is what the eye and a click meet; and whether the
// newest toast is wholly in view, clear of the dialog, and on top of the backdrop at its middle
// and both ends. The toasts and the dialog move in before they rest, and a toast leaves after a
// few seconds: the page looks every frame, for at most `timeout` ms, and answers with the first
// measurement taken once they rest (the dialog and every toast where they were the two frames
// before) with the newest toast shown and no point of the dialog covered. Else, when the time is
// up, with a measurement of the toasts there are then, or the last one taken, or where the newest
// toast last stood. The points are many (thousands of looks, seconds of the page's time on a
// loaded machine, which the toasts' own movement would lose): they are looked at only once the
// toasts rest with the newest one shown, and again only where something has moved since.
// Measured in the page, a toast is never missed for the time a slow machine takes between two
// calls of the test.
export async function toasts_by_dialog(page, timeout = 10000) {
  return page.evaluate(async (timeout) => {
    const parts = () => {
      const modal = document.querySelector(".modal");
      const toasts = [...document.querySelectorAll(".toast")];
      return modal && toasts.length ? { modal, toasts, newest: toasts.at(-1) } : null;
    };
    const places = ({ modal, toasts }) => JSON.stringify([modal, ...toasts].map((e) => e.getBoundingClientRect().toJSON()));
    // The newest toast wholly in the window, clear of the dialog, and what is met at its middle
    // and both ends.
    const newest_shown = ({ modal, newest }) => {
      const box = modal.getBoundingClientRect();
      const r = newest.getBoundingClientRect();
      const clear = r.left >= 0 && r.right <= window.innerWidth && r.top >= 0 &&
        (r.bottom <= box.top || r.top >= box.bottom || r.right <= box.left || r.left >= box.right);
      const y = r.top + r.height / 2;
      const shown = clear && [r.left + 3, (r.left + r.right) / 2, r.right - 3].every((x) => document.elementFromPoint(x, y)?.closest(".toast") === newest);
      return { shown, box: `${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}` };
    };
    const covered = ({ modal }) => {
      const box = modal.getBoundingClientRect();
      const round = parseFloat(getComputedStyle(modal).borderTopLeftRadius);
      const over = [];
      for (let y = box.top + 1; y < box.bottom - 1; y += 6)
        for (let x = box.left + 1; x < box.right - 1; x += 6) {
          const corner = Math.min(x - box.left, box.right - x) < round && Math.min(y - box.top, box.bottom - y) < round;
          if (!corner && document.elementFromPoint(x, y)?.closest(".toast")) over.push(`${Math.round(x)},${Math.round(y)}`);
        }
      return over;
    };
    const end = performance.now() + timeout;
    const recent = [];
    let measured = null;
    let measured_at = null;
    let newest = { over: [], shown: false, box: "none" };
    for (;;) {
      const now = parts();
      const at = now && places(now);
      recent.push(at);
      if (recent.length > 3) recent.shift();
      if (now) {
        const seen = newest_shown(now);
        newest = { over: [], ...seen, box: `${seen.box}, not at rest` };
        const rests = recent.length === 3 && recent.every((p) => p === at);
        if (rests && seen.shown && at !== measured_at) {
          measured = { over: covered(now), ...seen };
          measured_at = at;
          if (measured.over.length === 0) return measured;
        }
      }
      if (performance.now() > end) return now ? { over: covered(now), ...newest_shown(now) } : measured ?? newest;
      await new Promise((r) => requestAnimationFrame(() => r()));
    }
  }, timeout);
}
