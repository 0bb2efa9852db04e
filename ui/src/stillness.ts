// Endless animations cost a repaint per frame in a web view that paints in software. Nobody sees
// them in a hidden or minimised window, and the decorative ones (the empty view's bob, the
// shimmer of a running bar) are not worth a core while the user works in another window: the
// root element carries "vl-hidden" or "vl-unfocused" and the style sheet pauses them.
export function install_stillness(doc: Document = document, win: Window = window): () => void {
  const root = doc.documentElement;
  const update = () => {
    const hidden = doc.visibilityState === "hidden";
    root.classList.toggle("vl-hidden", hidden);
    root.classList.toggle("vl-unfocused", hidden || !doc.hasFocus());
  };
  const events: [EventTarget, string][] = [[doc, "visibilitychange"], [win, "focus"], [win, "blur"]];
  for (const [target, name] of events) target.addEventListener(name, update);
  update();
  return () => {
    for (const [target, name] of events) target.removeEventListener(name, update);
  };
}
