#!/usr/bin/env bash
# The page's suites: type check, unit tests, production build, a smoke run of the built page in
# Chromium against the in-page mock bridge, and a run against the real program through
# velloran-testhost with nginx on loopback.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$here/ui"
[ -d node_modules ] || npm ci --no-audit --no-fund
npm run typecheck
npx vitest run
npx vite build --logLevel warn
if [ ! -x /usr/bin/chromium ]; then
  echo "50-ui: /usr/bin/chromium missing, browser runs skipped"
  exit 0
fi
npm run e2e
testhost="$here/build/release/bin/velloran-testhost"
if [ -x "$testhost" ] && [ -x /usr/sbin/nginx ]; then
  node e2e/testhost.mjs "$testhost"
  node e2e/views.mjs "$testhost"
else
  echo "50-ui: velloran-testhost or nginx missing, run against the test host skipped"
fi
