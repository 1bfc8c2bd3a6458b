#!/usr/bin/env bash
# scripts/build-progress with its output in a file (not a terminal): the build tool's plain
# progress lines, a line while a step runs long and prints nothing, and the build's own status.
#
#   build_progress_test.sh path/to/build-progress WORK_DIR
set -euo pipefail
wrapper=${1:?usage: build_progress_test.sh WRAPPER WORK_DIR}
work=${2:?usage: build_progress_test.sh WRAPPER WORK_DIR}
rm -rf "$work"
mkdir -p "$work/source"
log="$work/progress.log"

fail() {
  echo "FAIL: $*" >&2
  echo "--- output:" >&2
  cat "$log" >&2 || true
  exit 1
}

# A step that lasts until the wrapper has said, after the quick step, that the build is still going
# (at most 60 s; on a busy machine the wrapper may also say so before the quick step has ended),
# one quick step, and, when asked, one that fails.
cat >"$work/long.sh" <<'LONG'
for i in $(seq 600); do grep -q 'still building (last finished: \[1/2 ' "$1" && exit 0; sleep 0.1; done
exit 1
LONG
cat >"$work/source/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(progress NONE)
add_custom_target(quick ALL COMMAND \${CMAKE_COMMAND} -E echo quick step)
add_custom_target(long ALL COMMAND sh "$work/long.sh" "$log")
add_dependencies(long quick)
if(FAIL)
  add_custom_target(broken ALL COMMAND sh -c "exit 3")
endif()
CMAKE

cmake -S "$work/source" -B "$work/build" -G Ninja >/dev/null
KORVELI_PROGRESS_INTERVAL=1 "$wrapper" "$work/build" >"$log" || fail "the build failed"
grep -q '^\[1/2 [0-9.]*s\] .*quick step' "$log" || fail "no progress line for the first step"
grep -q '^quick step$' "$log" || fail "the step's own output is missing"
grep -q '^still building (last finished: \[1/2 ' "$log" || fail "no line while the long step ran"
grep -q '^\[2/2 [0-9.]*s\] ' "$log" || fail "no progress line for the last step"
[ "$(grep -n 'still building' "$log" | head -1 | cut -d: -f1)" -lt "$(grep -n '^\[2/2' "$log" | cut -d: -f1)" ] ||
  fail "the line while the long step ran came after it"

# A failing build: its failure shows, and the wrapper fails with it.
cmake -S "$work/source" -B "$work/build" -DFAIL=ON >/dev/null
if "$wrapper" "$work/build" >"$log"; then fail "a failed build passed"; fi
grep -q '^FAILED: ' "$log" || fail "the failure is not shown"
echo "build-progress: all passed"
