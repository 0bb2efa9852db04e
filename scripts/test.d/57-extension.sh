#!/usr/bin/env bash
# The shipped browser extension in real browsers against velloran-testhost with its bridge,
# reached through the program file in host mode: Chromium loads extension/dist/chrome, Firefox ESR
# (through web-ext) extension/dist/firefox, which web-ext lint checks first.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
testhost="$here/build/release/bin/velloran-testhost"
program="$here/build/release/src/app/velloran"
[ -f "$here/extension/dist/chrome/manifest.json" ] || { echo "57-extension: the extension is not built, skipped"; exit 0; }
cd "$here/ui"
[ -x node_modules/.bin/web-ext ] || { echo "57-extension: web-ext missing (run scripts/setup), skipped"; exit 0; }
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
for tool in /usr/bin/chromium "$testhost" "$program"; do
  if [ ! -x "$tool" ]; then
    echo "57-extension: $tool missing, browser runs skipped"
    exit 0
  fi
done
node e2e/extension.mjs "$testhost" "$program"
if [ -x /usr/bin/firefox-esr ]; then
  node e2e/extension-firefox.mjs "$testhost" "$program"
else
  echo "57-extension: /usr/bin/firefox-esr missing, Firefox run skipped"
fi
