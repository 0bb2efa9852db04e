// Start-up of the page: pick the view from the address, install the guards, draw.
import { MotionConfig } from "motion/react";
import { createRoot } from "react-dom/client";
import { WindowErrorBoundary } from "./components/ErrorBoundary";
import { MainView } from "./components/MainView";
import { ToastHost } from "./components/controls";
import { CompletePopup, ConfirmPopup, DownloadsWidget } from "./components/Popups";
import { transport } from "./bridge";
import { ask_list_early, read_settings_first } from "./early";
import { install_guards } from "./guards";
import { install_stillness } from "./stillness";
import { data_view_of, parse_route } from "./logic/route";
import "./styles.css";

const shows_main_view = (name: string) => !["widget", "confirm", "done"].includes(name);

function view_for(name: string, hash: string) {
  const route = hash.startsWith("#") ? hash.slice(1) : hash;
  switch (name) {
    case "widget":
      return <DownloadsWidget />;
    case "confirm":
      return <ConfirmPopup route={route} />;
    case "done":
      return <CompletePopup route={route} />;
    default:
      return <ToastHost><MainView /></ToastHost>;
  }
}

async function start(): Promise<void> {
  // Marks let the end-to-end suite time the first draw.
  performance.mark("velloran:start");
  const route = parse_route(window.location.hash);
  document.documentElement.setAttribute("data-view", data_view_of(route));
  // The program says so when the window cannot be see-through (no compositing manager).
  if ((globalThis as { __velloranOpaque?: boolean }).__velloranOpaque) document.documentElement.classList.add("opaque-window");
  install_guards();
  install_stillness();
  if (import.meta.env.VITE_MOCK === "1" || import.meta.env.DEV) {
    const g = globalThis as { webkit?: unknown; __velloranTestHost?: unknown };
    if (!g.webkit && !g.__velloranTestHost) (await import("./mock/mock-bridge")).install_mock();
  }
  // The bridge first, before anything is drawn: the program may already be handing this window
  // events (a popup's new routes) that must not arrive while nobody can hear them.
  try {
    transport();
  } catch {
    // no program to talk to: the view shows why when it first calls it
  }
  if (shows_main_view(route.view)) {
    ask_list_early();
    await read_settings_first();
  }
  createRoot(document.getElementById("root")!).render(
    <MotionConfig reducedMotion="user">
      <WindowErrorBoundary>{view_for(route.view, window.location.hash)}</WindowErrorBoundary>
    </MotionConfig>,
  );
}

void start();
