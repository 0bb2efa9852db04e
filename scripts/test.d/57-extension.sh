#!/usr/bin/env bash
# The shipped browser extension in real browsers against velloran-testhost with its bridge,
# reached through the program file in host mode: Chromium loads extension/dist/chrome.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
testhost="$here/build/release/bin/velloran-testhost"
program="$here/build/release/src/app/velloran"
[ -f "$here/extension/dist/chrome/manifest.json" ] || { echo "57-extension: the extension is not built, skipped"; exit 0; }
for tool in /usr/bin/chromium "$testhost" "$program"; do
  if [ ! -x "$tool" ]; then
    echo "57-extension: $tool missing, browser runs skipped"
    exit 0
  fi
done
cd "$here/ui"
node e2e/extension.mjs "$testhost" "$program"
