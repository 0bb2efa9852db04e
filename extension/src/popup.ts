// The toolbar button: brings the program forward, or says that it is not running and how to
// start it. A problem kept from an earlier request is shown first.
import { ext, send } from "./api.js";

const view = document.getElementById("view")!;

function show(title: string, ...lines: string[]): void {
  const h = document.createElement("h1");
  h.textContent = title;
  view.replaceChildren(h, ...lines.map((text) => Object.assign(document.createElement("p"), { textContent: text })));
}

async function open(): Promise<void> {
  const kept = (await ext.runtime.sendMessage({ kind: "problem" }).catch(() => null)) as { problem?: string | null } | null;
  const ping = await send({ type: "ping" });
  if (!ping.ok) {
    show(
      "Velloran is not running",
      "Start Velloran from your applications menu, or run velloran in a terminal. When it starts it connects itself to this browser.",
      ping.error,
    );
    return;
  }
  await send({ type: "focus" });
  if (kept?.problem) {
    show("Velloran is running", `The last request did not go through: ${kept.problem}`);
    return;
  }
  window.close();
}

show("Velloran", "Connecting…");
void open();
