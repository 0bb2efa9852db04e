#!/usr/bin/env bash
# Sanitizer builds: the unit and integration suites under ASan+UBSan, then (with --tsan, after the
# fuzzers) under TSan.
# VELLORAN_SANITIZERS=0 skips them (quick local runs); CI always runs them.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/ctest.sh
source scripts/lib/behind.sh
if [ "${VELLORAN_SANITIZERS:-1}" = "0" ]; then
  echo "sanitizer suites skipped (VELLORAN_SANITIZERS=0)"
  exit 0
fi
asan_targets='tests_unit tests_integration'
tsan_targets='tests_unit manager_stress_test'
# --start: the first instrumented build begins behind the tests of the release build.
if [ "${1:-}" = --start ]; then
  # shellcheck disable=SC2086
  build_behind asan $asan_targets
  exit 0
fi
status=0
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# ASan+UBSan: every unit and integration test. TSan: the unit tests and the manager's stress test
# (adds, pauses, resumes, removals and the tick loop from several threads). Under TSan the
# integration tests' fixtures still race with their servers (options of a served file changed by
# the test thread) and GLib's threads are not instrumented; they join this run once mended.
# Each instrumented build makes only the test programs its run needs (and what they depend on):
# the program, the desktop library and the black-box tests are not built twice more.
# run_suite PRESET TARGETS NEXT_PRESET NEXT_TARGETS CTEST_ARGS...: builds, starts the next build
# behind (none when NEXT_PRESET is empty), runs the tests.
run_suite() {
  local preset="$1" targets="$2" next="$3" next_targets="$4"; shift 4
  echo "== $preset build"
  # shellcheck disable=SC2086
  build_after "$preset" $targets
  # shellcheck disable=SC2086
  [ -z "$next" ] || build_behind "$next" $next_targets
  echo "== $preset tests"
  # Each test runs once, as in the release build; those that failed are named.
  ctest_once "$preset" --test-dir "build/$preset" --output-on-failure -j"$(nproc)" --timeout 900 "$@" || status=1
}
# --tsan: the TSan half, which scripts/test.d/60-tsan.sh runs after the fuzzers, so that its build
# compiles behind the ASan tests and the fuzzers.
if [ "${1:-}" = --tsan ]; then
  run_suite tsan "$tsan_targets" '' '' -L unit -LE 'slow|nosan'
  echo "== tsan stress test"
  ctest --test-dir build/tsan --output-on-failure -R 'StressTest' --timeout 900 || status=1
  exit $status
fi
run_suite asan "$asan_targets" tsan "$tsan_targets" -L 'unit|integration' -LE 'slow|nosan'
exit $status
