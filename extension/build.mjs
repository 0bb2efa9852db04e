// Assembles the two unpacked extensions from the compiled scripts in build/ (tsc, run by
// `npm run extension` in ui/):
//   dist/chrome   Manifest V3, with the project's public key so the extension's id is fixed
//   dist/firefox  Manifest V2 with the Firefox id (the id the program accepts)
// Both carry the same scripts; only the manifests and Firefox's background page differ.
import { copyFileSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const compiled = join(here, "build");
const dist = join(here, "dist");
const version = JSON.parse(readFileSync(join(here, "../ui/package.json"), "utf8")).version;

// Who the extension is: the public half of the project's key (Chromium derives the id from it)
// and the Firefox id. The program holds both ids; a unit test keeps them equal.
const identity = JSON.parse(readFileSync(join(here, "identity.json"), "utf8"));

const icons = { 16: "icon-16.png", 32: "icon-32.png", 48: "icon-48.png", 128: "icon-128.png" };
const common = {
  name: "Velloran",
  version,
  description: "Hands file downloads, links and videos to the Velloran download manager.",
  icons,
  // In every frame: a player embedded from another page gets the video button in its own frame.
  content_scripts: [{ matches: ["http://*/*", "https://*/*"], js: ["content.js"], run_at: "document_idle", all_frames: true }],
  // Nothing of a private window goes to the program, so the extension is not offered there at
  // all: no menu item, no video button, no downloads taken.
  incognito: "not_allowed",
};
// Cookies and the video button need the sites; nothing outside http and https.
const sites = ["http://*/*", "https://*/*"];
// webRequest only to notice forms sent with POST, whose answers stay with the browser; storage
// keeps the video button's setting and the formats of the last probe of each tab.
const permissions = ["nativeMessaging", "downloads", "contextMenus", "cookies", "storage", "webRequest"];

const manifests = {
  chrome: {
    manifest_version: 3,
    ...common,
    key: identity.key,
    minimum_chrome_version: "110",
    permissions,
    host_permissions: sites,
    background: { service_worker: "background.js", type: "module" },
    action: { default_title: "Velloran", default_popup: "popup.html", default_icon: icons },
  },
  firefox: {
    manifest_version: 2,
    ...common,
    browser_specific_settings: {
      gecko: { id: identity.firefoxId, strict_min_version: "140.0", data_collection_permissions: { required: ["none"] } },
    },
    permissions: [...permissions, ...sites],
    background: { page: "background.html" },
    browser_action: { default_title: "Velloran", default_popup: "popup.html", default_icon: icons },
  },
};

// One script per source file; a stale one left in build/ by a removed source is not shipped.
const scripts = readdirSync(join(here, "src"))
  .filter((f) => f.endsWith(".ts"))
  .map((f) => f.replace(/\.ts$/, ".js"));
rmSync(dist, { recursive: true, force: true });
for (const [browser, manifest] of Object.entries(manifests)) {
  const out = join(dist, browser);
  mkdirSync(out, { recursive: true });
  for (const f of scripts) copyFileSync(join(compiled, f), join(out, f));
  for (const f of [...Object.values(icons), "popup.html"]) copyFileSync(join(here, "static", f), join(out, f));
  if (browser === "firefox") copyFileSync(join(here, "static", "background.html"), join(out, "background.html"));
  writeFileSync(join(out, "manifest.json"), `${JSON.stringify(manifest, null, 2)}\n`);
}
console.log(`extension: ${dist}/chrome and ${dist}/firefox`);
