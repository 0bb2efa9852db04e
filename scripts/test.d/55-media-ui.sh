#!/usr/bin/env bash
# Video pages in the add dialog: the built page in Chromium against velloran-testhost, with the
# system's yt-dlp reading pages made by ffmpeg and served by nginx on loopback.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
testhost="$here/build/release/bin/velloran-testhost"
for tool in /usr/bin/chromium /usr/sbin/nginx "$testhost" "$(command -v yt-dlp || true)" "$(command -v ffmpeg || true)"; do
  if [ -z "$tool" ] || [ ! -x "$tool" ]; then
    echo "55-media-ui: ${tool:-yt-dlp or ffmpeg} missing, video page run skipped"
    exit 0
  fi
done
[ -f "$here/ui/dist/index.html" ] || { echo "55-media-ui: the page is not built, skipped"; exit 0; }
cd "$here/ui"
node e2e/media.mjs "$testhost"
