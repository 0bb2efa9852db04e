#!/usr/bin/env bash
# The TSan half of the sanitizer suites (scripts/test.d/20-sanitizers.sh): its build started behind
# the ASan tests and has compiled behind them and the fuzzers.
exec bash "$(dirname "$0")/20-sanitizers.sh" --tsan
