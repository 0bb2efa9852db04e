// The toolbar button: brings the program forward, or says why it cannot and what to do. The
// program's host starts the program when it is not running, so a failed ping means either that
// the browser cannot reach the host or that the host could not start the program. A problem kept
// from an earlier request is shown first.
import { ext, send, unreachable } from "./api.js";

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
    if (unreachable(ping)) {
      show(
        "Velloran cannot be reached",
        "This browser cannot reach Velloran's host, which starts Velloran and passes it the downloads.",
        "Start Velloran once from your applications menu: it then connects itself to this browser. If this stays, open Settings → Browser in Velloran and check that this browser is connected.",
        ping.error,
      );
    } else {
      show(
        "Velloran could not be started",
        "The browser reached Velloran's host, but Velloran did not start. Start it from your applications menu, or run velloran in a terminal to see why.",
        ping.error,
      );
    }
    return;
  }
  // The program is running now: the video button's setting is brought up to date on the way.
  void ext.runtime.sendMessage({ kind: "settings" }).catch(() => undefined);
  await send({ type: "focus" });
  if (kept?.problem) {
    show("Velloran is running", `The last request did not go through: ${kept.problem}`);
    return;
  }
  window.close();
}

show("Velloran", "Connecting…");
void open();
