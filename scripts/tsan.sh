#!/usr/bin/env bash
# Builds the test command host and the suites of the upload commands (with
# those against drives that stop answering), the
# camera's tether mode and the long jobs' commands with ThreadSanitizer (g++,
# -fsanitize=thread) into ./build-tsan and runs those suites through CTest.
# A report of the sanitizer, from a suite's own process or from a command
# host it started, fails the script; each process that reported leaves its
# reports in build-tsan/tsan-reports/report.<pid>. Not part of
# scripts/test.sh: the build is a second one of the whole application.
#
#   scripts/tsan.sh                           # the three suites
#   scripts/tsan.sh -R 'camera_integration'   # other CTest arguments instead
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TSAN_BUILD_JOBS:-$(nproc)}

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIX_BUILD_SHELL=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build build-tsan -j"$jobs" --target tarvix-command-host test_upload_integration test_upload_drives test_job_commands

reports=$PWD/build-tsan/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
# Every process the suites start inherits this: the command hosts too.
export TSAN_OPTIONS="log_path=$reports/report halt_on_error=0 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
args=("$@")
if ((${#args[@]} == 0)); then args=(-R '^(upload_integration|upload_drives|camera_integration\..*|job_commands)$'); fi

status=0
(cd build-tsan && ctest --output-on-failure --timeout 1800 "${args[@]}") || status=1
shopt -s nullglob
found=("$reports"/report.*)
if ((${#found[@]} > 0)); then
  echo "tsan: $(cat "${found[@]}" | grep -c '^WARNING: ThreadSanitizer') reports from ${#found[@]} processes" \
       "in $reports; the first:" >&2
  head -n 60 "${found[0]}" >&2
  status=1
else
  echo "tsan: no report"
fi
exit $status
