#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs them within one shared time budget:
# VELLORAN_FUZZ_BUDGET seconds in all (default 120, split evenly), or VELLORAN_FUZZ_SECONDS each
# when set (longer local runs).
# Fails when any target finds a crash; the crashing input is kept in build/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/../.."

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# Only the fuzz targets and what they link are built with clang: the rest of the tree needs
# C++20 coroutines, which clang 14 with this libstdc++ does not provide.
# In CI in batches of sources, as scripts/build compiles the other presets there.
source scripts/lib/tools.sh
cmake --preset fuzz -DVELLORAN_BATCHES="$(ci_batches)" >/dev/null
mapfile -t names < <(ninja -C build/fuzz -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
cmake --build build/fuzz --target "${names[@]}" -- -j"${VELLORAN_JOBS:-$(nproc)}"

mapfile -t targets < <(find build/fuzz/tests/fuzz -type f -name 'fuzz_*' -perm -u+x | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets found under build/fuzz/tests/fuzz" >&2
  exit 1
fi

if [ -n "${VELLORAN_FUZZ_SECONDS:-}" ]; then
  seconds="$VELLORAN_FUZZ_SECONDS"
else
  seconds=$(( ${VELLORAN_FUZZ_BUDGET:-120} / ${#targets[@]} ))
  [ "$seconds" -ge 5 ] || seconds=5
fi

# One target a core at a time: each gets its seconds all the same, the run takes less time.
fuzz_one() {
  local target="$1" name corpus findings seeds dirs
  name="$(basename "$target")"
  corpus="build/fuzz/corpus/$name"
  findings="build/fuzz/findings/$name"
  mkdir -p "$corpus" "$findings"
  seeds="tests/fixtures/fuzz/$name"
  dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=0 \
      -artifact_prefix="$findings/" "${dirs[@]}" >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz: $name FAILED; tail of build/fuzz/$name.log:" >&2
    tail -n 40 "build/fuzz/$name.log" >&2
    return 1
  fi
}

status=0
at_once="${VELLORAN_JOBS:-$(nproc)}"
running=0
for target in "${targets[@]}"; do
  fuzz_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$at_once" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
