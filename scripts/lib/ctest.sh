# shellcheck shell=bash
# Sourced by the test scripts: ctest with a second try for a test that fails, and a plain word on
# which tests needed it, so that a log shows at a glance whether anything passed only when retried.

# ctest_second_try BUILD ARGS...: runs `ctest ARGS... --repeat until-pass:2`, then lists each test
# that failed once and passed on its second try (or says that none did). With VELLORAN_RETRIED
# naming a file, those tests are also added to it, one line each with BUILD beside the name, for
# a summary at the end of the run. Returns ctest's own status: a test that passes on its second
# try does not fail the run.
ctest_second_try() {
  local - build="$1" log status=0
  shift
  set -o pipefail
  log=$(mktemp)
  ctest "$@" --repeat until-pass:2 2>&1 | tee "$log" || status=$?
  # ctest counts the first run of each test ("12/345 Test #67: Name ...") and prints the runs it
  # repeats without that count ("        Test #67: Name ..."): a repeat that passed is a test that
  # failed first.
  local retried
  retried=$(sed -nE 's/^ +Test +#[0-9]+: +([^ ]+) \.* *Passed.*/\1/p' "$log" | sort -u)
  rm -f "$log"
  if [ -n "$retried" ]; then
    echo "!! $build: passed only on a second try ($(printf '%s\n' "$retried" | wc -l)):"
    printf '%s\n' "$retried" | sed 's/^/   /'
    if [ -n "${VELLORAN_RETRIED:-}" ]; then printf '%s\n' "$retried" | sed "s/\$/ ($build)/" >>"$VELLORAN_RETRIED"; fi
  else
    echo "== $build: no test passed only on a second try"
  fi
  return "$status"
}
