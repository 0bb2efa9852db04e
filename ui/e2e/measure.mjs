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

// Where the toasts stand against the open dialog: the points of the dialog (every 6 px, its
// rounded corners left out) where a toast is what the eye and a click meet; and whether the
// newest toast is wholly in view, clear of the dialog, and on top of the backdrop at its middle
// and both ends. The toasts and the dialog move in before they rest, and a toast leaves after a
// few seconds: the page measures every frame until both hold, for at most `timeout` ms, and
// answers with the first measurement where they do, else the last one that found a toast (or
// that none was there). Measured in the page, a toast is never missed for the time a slow
// machine takes between two calls of the test.
export async function toasts_by_dialog(page, timeout = 10000) {
  return page.evaluate(async (timeout) => {
    const measure = () => {
      const modal = document.querySelector(".modal");
      const newest = [...document.querySelectorAll(".toast")].at(-1);
      if (!modal || !newest) return null;
      const box = modal.getBoundingClientRect();
      const round = parseFloat(getComputedStyle(modal).borderTopLeftRadius);
      const over = [];
      for (let y = box.top + 1; y < box.bottom - 1; y += 6)
        for (let x = box.left + 1; x < box.right - 1; x += 6) {
          const corner = Math.min(x - box.left, box.right - x) < round && Math.min(y - box.top, box.bottom - y) < round;
          if (!corner && document.elementFromPoint(x, y)?.closest(".toast")) over.push(`${Math.round(x)},${Math.round(y)}`);
        }
      const r = newest.getBoundingClientRect();
      const clear = r.left >= 0 && r.right <= window.innerWidth && r.top >= 0 &&
        (r.bottom <= box.top || r.top >= box.bottom || r.right <= box.left || r.left >= box.right);
      const y = r.top + r.height / 2;
      const shown = clear && [r.left + 3, (r.left + r.right) / 2, r.right - 3].every((x) => document.elementFromPoint(x, y)?.closest(".toast") === newest);
      return { over, shown, box: `${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}` };
    };
    const end = performance.now() + timeout;
    let last = { over: [], shown: false, box: "none" };
    for (;;) {
      const seen = measure();
      if (seen) last = seen;
      if ((seen && seen.over.length === 0 && seen.shown) || performance.now() > end) return last;
      await new Promise((r) => requestAnimationFrame(() => r()));
    }
  }, timeout);
}
