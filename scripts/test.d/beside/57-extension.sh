#!/usr/bin/env bash
# The shipped browser extension in real browsers against velloran-testhost with its bridge,
# reached through the program file in host mode: Chromium loads extension/dist/chrome, Firefox ESR
# (through web-ext) extension/dist/firefox, which web-ext lint checks first.
set -euo pipefail
here="$(cd "$(dirname "$0")/../../.." && pwd)"
source "$here/scripts/lib/tools.sh"
testhost="$here/build/release/bin/velloran-testhost"
program="$here/build/release/src/app/velloran"
[ -f "$here/extension/dist/chrome/manifest.json" ] ||
  missing_tool 57-extension "the extension is not built (run scripts/setup, then scripts/build)"
cd "$here/ui"
need_programs 57-extension "$here/ui/node_modules/.bin/web-ext"
# Every error and warning fails, except the linter's checks against Firefox for Android: the
# extension needs native messaging, which Firefox for Android does not have, so it is not built
# for it, and those checks do not apply.
node_modules/.bin/web-ext lint --source-dir "$here/extension/dist/firefox" --no-config-discovery --output=json \
  | node -e '
    const r = JSON.parse(require("fs").readFileSync(0, "utf8"));
    const found = [...r.errors, ...r.warnings].filter((m) => !/_ANDROID_/.test(m.code));
    for (const m of found) console.error(`web-ext lint: ${m.code} ${m.message} (${m.file ?? ""})`);
    console.log(`web-ext lint: ${found.length} problem(s)`);
    process.exit(found.length ? 1 : 0);'
need_programs "57-extension (browser runs)" /usr/bin/chromium "$testhost" "$program"
node e2e/extension.mjs "$testhost" "$program"
need_programs "57-extension (Firefox run)" /usr/bin/firefox-esr
node --experimental-websocket e2e/extension-firefox.mjs "$testhost" "$program"
