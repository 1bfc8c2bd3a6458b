#!/usr/bin/env bash
# Whether each saved remote frame shows a live picture of VIDEO: it differs from the video's first
# frame, and no one colour covers 90% or more of it. Prints one line per frame; exits 1 when one
# fails.
#
#   check_frames.sh VIDEO FRAME.png...
set -euo pipefail
video=${1:?usage: check_frames.sh VIDEO FRAME.png...}
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every picture as raw RGB at one size, decoded by GStreamer.
raw=(videoconvert ! videoscale ! video/x-raw,format=RGB,width=160,height=120)
gst-launch-1.0 -q filesrc location="$video" ! qtdemux ! h264parse ! openh264dec ! "${raw[@]}" \
  ! filesink location="$work/all.rgb"
head -c $((160 * 120 * 3)) "$work/all.rgb" >"$work/first.rgb"
frames=()
for frame in "$@"; do
  out="$work/$(basename "$frame").rgb"
  gst-launch-1.0 -q filesrc location="$frame" ! pngdec ! "${raw[@]}" ! filesink location="$out"
  frames+=("$frame" "$out")
done
/usr/bin/python3 - "$work/first.rgb" "${frames[@]}" <<'PY'
import collections
import sys

first = open(sys.argv[1], "rb").read()
failed = False
for name, path in zip(sys.argv[2::2], sys.argv[3::2]):
    data = open(path, "rb").read()
    if not data or len(data) != len(first):
        print(f"demo: {name} could not be read")
        failed = True
        continue
    # Colours in steps of 32 per channel, so that coding noise counts as the colour it disturbs.
    colours = collections.Counter(bytes(value >> 5 for value in data[i:i + 3]) for i in range(0, len(data), 3))
    share = colours.most_common(1)[0][1] / (len(data) // 3)
    difference = sum(abs(a - b) for a, b in zip(data, first)) / len(data)
    live = share < 0.9 and difference > 8
    print(f"demo: {name}: {'a live picture' if live else 'NOT a live picture'} "
          f"(most common colour {share:.0%}, mean difference from the video's first frame {difference:.1f})")
    failed = failed or not live
sys.exit(1 if failed else 0)
PY
