#!/usr/bin/env bash
# The install_consumer test: installs the kit into a temporary prefix and builds two small
# applications against it, once with find_package (at the compiler's default C++ standard, while
# CMake cannot find Asio, which the installed package must not ask for) and once with plain
# pkg-config and -std=c++20, as the README says: a topic program, and the
# README's calls example, which then calls an example client through the loopback gateway; the
# call must reach inCall and end.
#
#   run_consumer.sh BINARY_DIR CONSUMER_SOURCE_DIR WORK_DIR README CLIENT GATEWAY MAKE_VIDEO [FLAGS]
set -euo pipefail
binary=$1 source=$2 work=$3 readme=$4 client=$5 gateway=$6 make_video=$7
read -r -a flags <<<"${8:-}"
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$binary" --prefix "$prefix" >/dev/null
# Only the kit's public headers: its own and the platform's, none of an internal library or of
# a third party, and none that includes Asio.
[ "$(ls "$prefix/include")" = "$(printf 'KorveliOS\nplatform')" ] || fail "installed headers: $(ls "$prefix/include")"
if grep -rl 'asio' "$prefix/include"; then fail "an installed header includes Asio"; fi
# A shared kit installs no archive: what it is built from (llhttp's, say) is inside its libraries.
if [ -e "$prefix/lib/libKorveliOS.so" ]; then
  archives=$(find "$prefix" -name '*.a')
  [ -z "$archives" ] || fail "archives installed with a shared kit: $archives"
fi

# The README's calls example, as the README shows it.
awk '/^<!-- calls example -->$/ { found = 1; next }
     found && /^```cpp$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$readme" >"$work/calls.cpp"
grep -q 'createCallAsync' "$work/calls.cpp" || fail "no calls example in $readme"

# find_package
cmake --no-warn-unused-cli -S "$source" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_DISABLE_FIND_PACKAGE_Asio=ON \
  -DCALLS_SOURCE="$work/calls.cpp" -DCMAKE_CXX_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" >/dev/null
cmake --build "$work/cmake-build" >"$work/cmake-build.log" 2>&1 || { cat "$work/cmake-build.log" >&2; fail "the find_package build failed"; }
"$work/cmake-build/consumer"

# pkg-config: the topic program finds the kit through LD_LIBRARY_PATH, the calls program through
# its rpath.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
read -r -a pc <<<"$(pkg-config --cflags --libs KorveliOS)"
mkdir -p "$work/pc"
c++ -std=c++20 "${flags[@]}" "$source/main.cpp" "${pc[@]}" -o "$work/pc/consumer"
c++ -std=c++20 "${flags[@]}" "$work/calls.cpp" "${pc[@]}" -Wl,-rpath,"$prefix/lib" -o "$work/pc/calls"
LD_LIBRARY_PATH="$prefix/lib" "$work/pc/consumer"
# Without a gateway there, the calls example hears that its session did not start and says so.
if "$work/pc/calls" ws://127.0.0.1:9/alice bob >"$work/no-gateway.out" 2>&1; then fail "calls without a gateway exited 0"; fi
grep -q '^calls: the session did not start' "$work/no-gateway.out" || fail "calls without a gateway: $(cat "$work/no-gateway.out")"

# The calls: each program beside its own "Simulator.mp4", and so the example client (a copy).
"$make_video" "$work/Simulator.mp4" 160 120 4
mkdir -p "$work/client"
cp "$client" "$work/client/korveli-client"
for folder in "$work/cmake-build" "$work/pc" "$work/client"; do cp "$work/Simulator.mp4" "$folder/"; done
/usr/bin/python3 "$gateway" --port 0 >"$work/gateway.out" 2>"$work/gateway.err" &
pids+=($!)
for ((i = 0; i < 300; i++)); do grep -q '^LISTENING ' "$work/gateway.out" && break; sleep 0.1; done
port=$(sed -n 's/^LISTENING //p' "$work/gateway.out")
[ -n "$port" ] || fail "the loopback gateway did not start: $(cat "$work/gateway.err")"

# call PROGRAM: bob (the example client) answers a call from PROGRAM as alice, which hangs up.
call() {
  local out="$work/bob.out"
  "$work/client/korveli-client" --name bob --audio tone --timeout 60 "ws://127.0.0.1:$port/bob" answer expect-end \
    >"$out" 2>&1 &
  local bob=$!
  pids+=("$bob")
  for ((i = 0; i < 600; i++)); do grep -q '^\[bob\] ok: registered' "$out" && break; sleep 0.1; done
  grep -q '^\[bob\] ok: registered' "$out" || fail "the example client did not register: $(cat "$out")"
  # No sound server: the calls send the test tone.
  if ! PULSE_SERVER=unix:/nonexistent "$1" "ws://127.0.0.1:$port/alice" bob >"$work/alice.out" 2>&1; then
    cat "$work/alice.out" "$out" >&2
    fail "$1 did not make its call"
  fi
  wait "$bob" || { cat "$out" >&2; fail "the example client did not see the call end"; }
  grep -qx 'call with bob: inCall' "$work/alice.out" || fail "$1: no inCall: $(cat "$work/alice.out")"
  grep -qx 'call with bob: ended' "$work/alice.out" || fail "$1: no end: $(cat "$work/alice.out")"
}
call "$work/cmake-build/calls"
call "$work/pc/calls"
echo "install consumer: all passed"
