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
