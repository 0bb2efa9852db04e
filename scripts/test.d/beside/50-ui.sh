#!/usr/bin/env bash
# The page's suites: type check, unit tests, production build, a smoke run of the built page in
# Chromium against the in-page mock bridge, and a run against the real program through
# velloran-testhost with nginx on loopback.
set -euo pipefail
here="$(cd "$(dirname "$0")/../../.." && pwd)"
source "$here/scripts/lib/tools.sh"
cd "$here/ui"
[ -d node_modules ] || npm ci --no-audit --no-fund
npm run typecheck
npx vitest run
# The production build, where the sources changed since the last (scripts/build made it): the
# page in ui/dist stays as it is while the other suites' programs read it.
"$here/scripts/build-web"
need_programs "50-ui (browser runs)" /usr/bin/chromium
npm run e2e
testhost="$here/build/release/bin/velloran-testhost"
need_programs "50-ui (run against the test host)" "$testhost" /usr/sbin/nginx
node e2e/testhost.mjs "$testhost"
node e2e/views.mjs "$testhost"
