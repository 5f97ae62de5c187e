#!/usr/bin/env bash
# Builds the fuzz harnesses with AFL++'s GCC wrapper and AddressSanitizer, seeds
# each corpus and runs afl-fuzz on each harness in turn.
#   scripts/fuzz.sh [seconds per harness (default 600)] [harness ...]
# Findings go to build-fuzz/findings/<harness>/; a summary line per harness is printed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-600}"
shift || true
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(chat_archive_entry chat_text_parser chat_export_decoder chat_extraction whatsapp_text_parser)
build="$root/build-fuzz"

command -v afl-g++ >/dev/null || { echo "afl-g++ missing: apt-get install afl++" >&2; exit 1; }
export AFL_USE_ASAN=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1
CC=afl-gcc CXX=afl-g++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUARNEL_BUILD_TESTS=OFF -DQUARNEL_BUILD_FUZZ=ON -DQUARNEL_WITH_WEBKIT=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target $(printf 'fuzz_%s ' "${harnesses[@]}")

seeds="$build/seeds"
python3 "$root/fuzz/make_seeds.py" "$seeds"
for h in "${harnesses[@]}"; do
  out="$build/findings/$h"
  rm -rf "$out"
  mkdir -p "$build/findings"
  # ASan needs room beyond afl-fuzz's default memory limit.
  timeout --signal=INT "$((seconds + 30))" afl-fuzz -V "$seconds" -m none -t 2000 -i "$seeds/$h" -o "$out" \
    -- "$build/fuzz/chat_import/fuzz_$h" @@ >"$out.log" 2>&1 || true
  stats="$out/default/fuzzer_stats"
  if [ -f "$stats" ]; then
    awk -F' *: *' -v h="$h" '$1=="execs_done"{e=$2} $1=="saved_crashes"{c=$2} $1=="saved_hangs"{g=$2}
      $1=="corpus_count"{p=$2} $1=="run_time"{t=$2}
      END{printf "%s: %s s, %s runs, corpus %s, crashes %s, hangs %s\n", h, t, e, p, c, g}' "$stats"
  else
    echo "$h: afl-fuzz did not start (see $out.log)"; tail -5 "$out.log"
  fi
done
