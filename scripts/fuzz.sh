#!/usr/bin/env bash
# Builds the fuzz harnesses with AFL++'s GCC plugin compiler (afl-g++-fast) and
# AddressSanitizer, seeds each corpus and runs afl-fuzz on the harnesses, PARALLEL at a time
# (default 1). Each harness runs in persistent mode: one process takes thousands of inputs
# through shared memory (fuzz/fuzz_input.cpp, RunFuzzDriver) instead of one process per input.
#   scripts/fuzz.sh [seconds per harness (default 600)] [harness ...]
# With no harness named, every harness in fuzz/<library>/ runs. JOBS sets the build's jobs
# (default 2); NO_BUILD=1 runs what build-fuzz holds without building. The dictionary
# fuzz/dict/<harness>.dict is used when present, and the inputs of fuzz/regressions/<harness>/
# join the seeds. Findings go to build-fuzz/findings/<harness>/; a summary line per harness is
# printed at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-600}"
shift || true
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for f in "$root"/fuzz/*/*.cpp; do harnesses+=("$(basename "$f" .cpp)"); done
fi
build="$root/build-fuzz"
parallel="${PARALLEL:-1}"

command -v afl-g++-fast >/dev/null || { echo "afl-g++-fast missing: apt-get install afl++" >&2; exit 1; }
export AFL_USE_ASAN=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_QUIET=1
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# AFL++'s GCC plugin refuses a GCC whose distribution patch level differs from the one it was
# built against; a copy of its folder with that check skipped serves instead (afl_gcc_plugin.py).
mkdir -p "$build"
if ! echo 'int main(){}' | afl-g++-fast -x c++ - -o "$build/plugin-check" >/dev/null 2>&1; then
  python3 "$root/scripts/afl_gcc_plugin.py" /usr/lib/afl "$build/afl"
  export AFL_PATH="$build/afl"
fi
rm -f "$build/plugin-check"
if [ -z "${NO_BUILD:-}" ]; then
  CC=afl-gcc-fast CXX=afl-g++-fast cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUARNEL_BUILD_TESTS=OFF -DQUARNEL_BUILD_FUZZ=ON -DQUARNEL_WITH_WEBKIT=OFF >/dev/null
  cmake --build "$build" -j "${JOBS:-2}" --target $(printf 'fuzz_%s ' "${harnesses[@]}")
fi

seeds="$build/seeds.$$"
rm -rf "$seeds"
python3 "$root/fuzz/make_seeds.py" "$seeds"
trap 'rm -rf "$seeds"' EXIT
mkdir -p "$build/findings"

run_one() {
  local h="$1" out="$build/findings/$1" dict=()
  rm -rf "$out"
  # The committed inputs of earlier findings join the seeds.
  if [ -d "$root/fuzz/regressions/$h" ]; then cp "$root/fuzz/regressions/$h"/* "$seeds/$h/" 2>/dev/null || true; fi
  [ -f "$root/fuzz/dict/$h.dict" ] && dict=(-x "$root/fuzz/dict/$h.dict")
  # The harnesses' scratch folders on a memory file system: thousands of files made, synced
  # and removed a second would otherwise cost more than the code under test.
  local tmp
  tmp="$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/quarnel-fuzz-$h.XXXXXX")"
  # ASan needs room beyond afl-fuzz's default memory limit.
  TMPDIR="$tmp" timeout --signal=INT "$((seconds + 60))" afl-fuzz -V "$seconds" -m none -t 2000 "${dict[@]}" \
    -i "$seeds/$h" -o "$out" -- "$build/fuzz/bin/fuzz_$h" >"$out.log" 2>&1 || true
  rm -rf "$tmp"
}

summary() {
  local h="$1" stats="$build/findings/$1/default/fuzzer_stats"
  if [ -f "$stats" ]; then
    awk -F' *: *' -v h="$h" '$1=="execs_done"{e=$2} $1=="saved_crashes"{c=$2} $1=="saved_hangs"{g=$2}
      $1=="corpus_count"{p=$2} $1=="run_time"{t=$2}
      END{printf "%s: %s s, %s runs, %d/s, corpus %s, crashes %s, hangs %s\n", h, t, e, (t > 0 ? e / t : 0), p, c, g}' "$stats"
  else
    echo "$h: afl-fuzz did not start (see $build/findings/$h.log)"
    tail -5 "$build/findings/$h.log"
  fi
}

running=0
for h in "${harnesses[@]}"; do
  run_one "$h" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true
for h in "${harnesses[@]}"; do summary "$h"; done
