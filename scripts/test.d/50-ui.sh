#!/usr/bin/env bash
# The page's suites: type check, unit tests, production build, and a smoke run of the built
# page in Chromium against the in-page mock bridge.
set -euo pipefail
cd "$(dirname "$0")/../../ui"
[ -d node_modules ] || npm ci --no-audit --no-fund
npm run typecheck
npx vitest run
npx vite build --logLevel warn
if [ -x /usr/bin/chromium ]; then
  npm run e2e
else
  echo "50-ui: /usr/bin/chromium missing, smoke run skipped"
fi
