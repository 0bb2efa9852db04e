#!/usr/bin/env bash
# Video pages in the add dialog: the built page in Chromium against velloran-testhost, with the
# system's yt-dlp reading pages made by ffmpeg and served by nginx on loopback.
set -euo pipefail
here="$(cd "$(dirname "$0")/../../.." && pwd)"
source "$here/scripts/lib/tools.sh"
testhost="$here/build/release/bin/velloran-testhost"
need_programs 55-media-ui /usr/bin/chromium /usr/sbin/nginx "$testhost" yt-dlp ffmpeg
[ -f "$here/ui/dist/index.html" ] || missing_tool 55-media-ui "the page is not built (run scripts/setup, then scripts/build)"
cd "$here/ui"
node e2e/media.mjs "$testhost"
