# shellcheck shell=bash
# Sourced by the test scripts: the next instrumented build compiled in the background while the
# suite before it runs its tests. It runs at nice 19, so the tests keep the cores they ask for and
# the build takes mostly what they leave unused: the time a test spends waiting on a server, a
# timer or a window. Where the kernel schedules the sessions as groups (autogroup), a build in a
# session of its own would share the cores evenly with the tests whatever its nice value, so its
# group gets the nice value too. A build of the same preset in the foreground first gives it the
# normal priority back (where the system lets us) and waits for it, then finishes what is left
# and shows any error.

# build_behind PRESET TARGET...: starts `scripts/build PRESET TARGET...` in the background in a
# process group of its own, its output in build/PRESET.behind.log, holding build/PRESET.lock
# until it ends.
build_behind() {
  local preset="$1" fd
  mkdir -p build
  exec {fd}>"build/$preset.lock"
  flock "$fd"
  # shellcheck disable=SC2016
  setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null; exec nice -n 19 scripts/build "$@"' \
    behind "$@" >"build/$preset.behind.log" 2>&1 &
  echo $! >"build/$preset.behind.pid"
  exec {fd}>&-
}

# set_group_nice PID NICE: the scheduler's nice value of the session group PID leads, where the
# kernel has such groups (a value of 0 or more needs no privilege).
set_group_nice() {
  [ -w "/proc/$1/autogroup" ] || return 0
  echo "$2" >"/proc/$1/autogroup" 2>/dev/null || true
}

# build_after PRESET TARGET...: waits for a build of PRESET started behind, then runs
# `scripts/build PRESET TARGET...` in the foreground.
build_after() {
  local preset="$1"
  mkdir -p build
  if [ -f "build/$preset.behind.pid" ]; then
    set_group_nice "$(cat "build/$preset.behind.pid")" 0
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
