#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang into ./build-fuzz
# and runs each for FUZZ_SECONDS (default 30) from its seed corpus in
# tests/fuzz/corpus/<harness>/. A crash, a leak, a sanitizer report or a
# harness check that fails ends the script with a failure; the input that
# caused it is left in build-fuzz/artifacts/<harness>/.
#
#   scripts/fuzz.sh                 # every harness
#   scripts/fuzz.sh url records     # only these
#   FUZZ_SECONDS=300 scripts/fuzz.sh settings
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_BUILD_JOBS:-$(nproc)}
harnesses=("$@")
if ((${#harnesses[@]} == 0)); then harnesses=(settings records url call probe footage_names cube sidecar_locator pick_list backup_names mountinfo); fi

CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIX_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzzers

status=0
for h in "${harnesses[@]}"; do
  corpus=tests/fuzz/corpus/$h
  work=build-fuzz/corpus/$h          # what the run adds stays out of the tree
  artifacts=build-fuzz/artifacts/$h/
  mkdir -p "$work" "$artifacts"
  echo "fuzz: $h for ${seconds}s"
  # -rss_limit_mb: a reader that balloons on a small input is a fault too.
  if ! build-fuzz/tests/fuzz/fuzz_"$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "$corpus" \
      > "build-fuzz/fuzz_$h.log" 2>&1; then
    echo "fuzz: $h FAILED; the tail of build-fuzz/fuzz_$h.log:" >&2
    tail -n 60 "build-fuzz/fuzz_$h.log" >&2
    ls -l "$artifacts" >&2 || true
    status=1
  else
    grep -E "^stat::number_of_executed_units|^stat::new_units_added" "build-fuzz/fuzz_$h.log" | sed "s/^/fuzz: $h /" || true
  fi
done
exit $status
