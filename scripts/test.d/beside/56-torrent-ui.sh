#!/usr/bin/env bash
# Torrents in the add dialog and the list: the built page in Chromium against velloran-testhost,
# with velloran-test-seeder seeding on loopback and nginx serving its .torrent file.
set -euo pipefail
here="$(cd "$(dirname "$0")/../../.." && pwd)"
source "$here/scripts/lib/tools.sh"
testhost="$here/build/release/bin/velloran-testhost"
seeder="$here/build/release/bin/velloran-test-seeder"
need_programs 56-torrent-ui /usr/bin/chromium /usr/sbin/nginx "$testhost" "$seeder"
[ -f "$here/ui/dist/index.html" ] || missing_tool 56-torrent-ui "the page is not built (run scripts/setup, then scripts/build)"
cd "$here/ui"
node e2e/torrent.mjs "$testhost" "$seeder"
