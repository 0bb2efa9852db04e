# shellcheck shell=bash
# Sourced by the test scripts: ctest, each test run once, and a plain word on which tests failed,
# so that a log shows at a glance what went wrong. A test that fails only now and then fails the
# run: it is mended, never tried again.

# ctest_once BUILD ARGS...: runs `ctest ARGS...` once, then lists each test that failed (or says
# that none did). With VELLORAN_FAILED naming a file, those tests are also added to it, one line
# each with BUILD beside the name, for a summary at the end of the run. Returns ctest's own status.
ctest_once() {
  local - build="$1" log status=0
  shift
  set -o pipefail
  log=$(mktemp)
  ctest "$@" 2>&1 | tee "$log" || status=$?
  # ctest ends a run with failures with "The following tests FAILED:" and one line per test,
  # "	 67 - Name (Failed)".
  local failed
  failed=$(sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]\+ - \(.*\)$/\1/p' "$log")
  rm -f "$log"
  if [ -n "$failed" ]; then
    echo "!! $build: failed ($(printf '%s\n' "$failed" | wc -l)):"
    printf '%s\n' "$failed" | sed 's/^/   /'
    if [ -n "${VELLORAN_FAILED:-}" ]; then printf '%s\n' "$failed" | sed "s/\$/ [$build]/" >>"$VELLORAN_FAILED"; fi
  elif [ "$status" -ne 0 ]; then
    echo "!! $build: ctest failed (status $status) without naming a test"
    if [ -n "${VELLORAN_FAILED:-}" ]; then echo "ctest itself (status $status) [$build]" >>"$VELLORAN_FAILED"; fi
  else
    echo "== $build: every test passed"
  fi
  return "$status"
}
