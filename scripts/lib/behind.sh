# shellcheck shell=bash
# Sourced by the test scripts: the next instrumented build compiled in the background while the
# suite before it runs its tests. It runs at nice 19, so the tests keep the cores they ask for and
# the build takes mostly what they leave unused: the time a test spends waiting on a server, a
# timer or a window. A build of the same preset in the foreground first gives it the normal
# priority back (where the system lets us) and waits for it, then finishes what is left and shows
# any error.

# build_behind PRESET TARGET...: starts `scripts/build PRESET TARGET...` in the background in a
# process group of its own, its output in build/PRESET.behind.log, holding build/PRESET.lock
# until it ends.
build_behind() {
  local preset="$1" fd
  mkdir -p build
  exec {fd}>"build/$preset.lock"
  flock "$fd"
  setsid nice -n 19 scripts/build "$@" >"build/$preset.behind.log" 2>&1 &
  echo $! >"build/$preset.behind.pid"
  exec {fd}>&-
}

# build_after PRESET TARGET...: waits for a build of PRESET started behind, then runs
# `scripts/build PRESET TARGET...` in the foreground.
build_after() {
  local preset="$1"
  mkdir -p build
  if [ -f "build/$preset.behind.pid" ]; then
    renice -n 0 -g "$(cat "build/$preset.behind.pid")" >/dev/null 2>&1 || true
    rm -f "build/$preset.behind.pid"
  fi
  (
    exec 9>"build/$preset.lock"
    flock 9
    exec 9>&-
    scripts/build "$@"
  )
}
