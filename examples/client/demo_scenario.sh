#!/usr/bin/env bash
# The demo: a loopback gateway and two example clients on 127.0.0.1. Both register; alice creates
# the topic "demo-room" and joins it, bob joins it too and says so; alice publishes two values and
# sends a message; bob waits until he has received them. Then alice calls bob with audio (a test
# tone) and video (the bundle's "Simulator.mp4", next to the client), bob answers, each saves a
# remote video frame drawn by the kit's remote view as a PNG file a few seconds into the call
# (checked to be a live picture: not the video's first frame, not mostly one colour), both print
# full call quality,
# alice holds and resumes the call and hangs up, and bob sees the end. Every client event is
# printed as it happens. Exits 0 when both clients did all they were asked.
#
#   demo_scenario.sh path/to/korveli-client
set -euo pipefail

client=${1:?usage: demo_scenario.sh path/to/korveli-client}
here=$(cd "$(dirname "$0")" && pwd)
gateway="$here/../gateway/gateway.py"
work=$(mktemp -d)
pids=()
# The video the clients' file capturer plays as their camera, in the client's bundle (its folder);
# made again when the script that makes it is newer (a build folder kept across updates).
video="$(dirname "$client")/Simulator.mp4"
maker="$here/../../scripts/make-simulator-video"
if [ ! -s "$video" ] || [ "$maker" -nt "$video" ]; then "$maker" "$video" 320 240 10; fi
# In the call, each client saves one frame of the other's video, as the kit's remote view draws
# it, as a PNG file here.
frames=$(cd "$(dirname "$client")" && pwd)

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# wait_for_line FILE PATTERN SECONDS: whether a line of FILE matches PATTERN within SECONDS.
wait_for_line() {
  local tries=$(($3 * 10))
  for ((i = 0; i < tries; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

/usr/bin/python3 "$gateway" --port 0 >"$work/gateway.out" 2>"$work/gateway.err" &
pids+=($!)
if ! wait_for_line "$work/gateway.out" '^LISTENING ' 30; then
  echo "demo: the loopback gateway did not start" >&2
  cat "$work/gateway.err" >&2
  exit 1
fi
port=$(sed -n 's/^LISTENING //p' "$work/gateway.out")
url="ws://127.0.0.1:$port/"
echo "demo: loopback gateway listening on $url"

# run NAME ARGS...: starts a client registered as NAME (its address for calls) whose lines appear
# on standard output as they come; its output file is in ${NAME}_out, its process in ${NAME}_pid.
runs=0
run() {
  local name=$1
  shift
  runs=$((runs + 1))
  local out="$work/$name.$runs.out"
  : >"$out"
  "$client" --name "$name" --timeout 30 --audio tone "$url$name" "$@" >"$out" 2>&1 &
  local pid=$!
  pids+=("$pid")
  tail -n +1 -f --pid="$pid" "$out" &
  pids+=($!)
  eval "${name}_pid=$pid ${name}_out=$out"
}

run alice join demo-room expect-message demo-room "bob is here" \
  publish demo-room colour=teal size=7 send demo-room "hello from alice"
if ! wait_for_line "$alice_out" '^\[alice\] ok: join demo-room' 30; then
  echo "demo: alice did not join the topic" >&2
  exit 1
fi
run bob join demo-room send demo-room "bob is here" \
  expect-data demo-room colour=teal expect-data demo-room size=7 expect-message demo-room "hello from alice"

status=0
wait "$alice_pid" || status=1
wait "$bob_pid" || status=1

if [ "$status" -eq 0 ]; then
  run bob answer both wait 3 save-remote-frame "$frames/bob-remote-frame.png" expect-end
  if ! wait_for_line "$bob_out" '^\[bob\] ok: registered' 30; then
    echo "demo: bob did not register for the call" >&2
    exit 1
  fi
  run alice call bob wait 3 save-remote-frame "$frames/alice-remote-frame.png" wait 9 hold resume hangup
  # Alice holds the call some 12 s after it is up; before that both print full quality (the
  # statistics come every 5 s from the offer on).
  quality='Packets received for audio: 100, video: 100. Quality: 100'
  if wait_for_line "$alice_out" '^\[alice\] ok: call bob' 20; then
    for ((i = 0; i < 110; i++)); do
      grep -qxF "[alice] $quality" "$alice_out" && grep -qxF "[bob] $quality" "$bob_out" && break
      sleep 0.1
    done
  fi
  for name in alice bob; do
    out="${name}_out"
    if ! grep -qxF "[$name] $quality" "${!out}"; then
      echo "demo: $name did not print \"$quality\" before the hold" >&2
      status=1
    fi
  done
  wait "$alice_pid" || status=1
  wait "$bob_pid" || status=1
  if [ "$status" -eq 0 ]; then
    "$here/check_frames.sh" "$video" "$frames/alice-remote-frame.png" "$frames/bob-remote-frame.png" || status=1
  fi
fi
sleep 0.2  # let tail print the last lines
if [ "$status" -eq 0 ]; then
  echo "demo: both clients did everything they were asked"
else
  echo "demo: a client failed" >&2
fi
exit "$status"
