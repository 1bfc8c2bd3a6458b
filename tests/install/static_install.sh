#!/usr/bin/env bash
# The install test for a static kit: builds the kit alone as static libraries (Release, with no
# tests or examples) in BUILD_DIR and runs the install test (run_consumer.sh) against it, so that
# the README's calls example, built with find_package and with pkg-config, links the installed
# archives and each calls CLIENT (an example client of another build) through the loopback gateway.
#
#   static_install.sh BUILD_DIR CLIENT [cmake --build options...]
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR CLIENT [cmake --build options...]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ -x "$2" ] || { echo "FAIL: no example client at $2" >&2; exit 1; }
mkdir -p "$1"
build=$(cd "$1" && pwd) client=$(realpath "$2")
shift 2

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DKORVELI_BUILD_TESTS=OFF -DKORVELI_BUILD_EXAMPLES=OFF >/dev/null
"$root/scripts/build-progress" "$build" "$@"
bash "$here/run_consumer.sh" "$build" "$here/consumer" "$build/install-test" "$root/README.md" "$client" \
  "$root/examples/gateway/gateway.py" "$root/scripts/make-simulator-video"
