#!/usr/bin/env bash
# Torrents in the add dialog and the list: the built page in Chromium against velloran-testhost,
# with velloran-test-seeder seeding on loopback and nginx serving its .torrent file.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
testhost="$here/build/release/bin/velloran-testhost"
seeder="$here/build/release/bin/velloran-test-seeder"
for tool in /usr/bin/chromium /usr/sbin/nginx "$testhost" "$seeder"; do
  if [ ! -x "$tool" ]; then
    echo "56-torrent-ui: $tool missing, torrent page run skipped"
    exit 0
  fi
done
[ -f "$here/ui/dist/index.html" ] || { echo "56-torrent-ui: the page is not built, skipped"; exit 0; }
cd "$here/ui"
node e2e/torrent.mjs "$testhost" "$seeder"
