# shellcheck shell=bash
# Sourced by the build and test scripts: what a step does when a tool it needs is missing.
# In CI (CI=true, as .ci/run and most CI services set it) every suite and every part of the build
# must run, so a missing tool fails the step and names what is missing; elsewhere the step is
# skipped with a word, so a quick local run needs only what it uses.

in_ci() {
  case "${CI:-}" in
    true | TRUE | True | 1 | yes) return 0 ;;
    *) return 1 ;;
  esac
}

# ci_batches: ON in CI, OFF elsewhere, for -DVELLORAN_BATCHES (cmake/Velloran.cmake): CI compiles
# each library's and test program's sources in batches, a third less compile time; a developer's
# tree keeps one object per source, for quick rebuilds.
ci_batches() {
  if in_ci; then echo ON; else echo OFF; fi
}

# missing_tool WHO SENTENCE: ends the calling script, failing in CI and skipping elsewhere.
# SENTENCE says what is missing and what to run.
missing_tool() {
  local who="$1"
  shift
  if in_ci; then
    echo "$who: FAILED: $* (CI runs every suite)" >&2
    exit 1
  fi
  echo "$who: $*; skipped"
  exit 0
}

# need_programs WHO PROGRAM...: each PROGRAM, a path or a name looked up in PATH, must be there
# and executable; when any is missing, the script ends as missing_tool says, naming them all.
need_programs() {
  local who="$1" p
  local missing=()
  shift
  for p in "$@"; do
    case "$p" in
      /*) [ -x "$p" ] || missing+=("$p") ;;
      *) command -v "$p" >/dev/null 2>&1 || missing+=("$p") ;;
    esac
  done
  [ ${#missing[@]} -eq 0 ] ||
    missing_tool "$who" "missing: ${missing[*]} (scripts/setup installs the system's programs, scripts/build release builds ours)"
}
