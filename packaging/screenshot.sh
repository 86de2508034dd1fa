#!/usr/bin/env bash
# Takes the README's and the metainfo's picture of the window, under a virtual X server with the
# default fonts: packaging/screenshot.png, or the path given. Run by hand; needs no desktop.
set -euo pipefail
cd "$(dirname "$0")/.."
output=$(realpath -m "${1:-packaging/screenshot.png}")
scripts/deps.sh run
scripts/deps.sh screenshot
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVORLANE_BUILD_TESTS=OFF >/dev/null
cmake --build build --parallel "$(nproc)" --target vorlane >/dev/null

# Inside the X server: start the window at twice its size (software centres want a picture at
# least 620 pixels wide) with a log in its first box, wait until it is mapped, grab it alone.
capture='
  export XDG_RUNTIME_DIR=$(mktemp -d)
  QT_SCALE_FACTOR=2 build/vorlane examples/band.gym & pid=$!
  trap "kill $pid 2>/dev/null; rm -rf \"$XDG_RUNTIME_DIR\"" EXIT
  for _ in $(seq 100); do
    id=$(xwininfo -root -tree 2>/dev/null | awk "/\"Vorlane\": \\(/ && !/ 1x1\+/ {print \$1; exit}")
    [ -n "$id" ] && xwininfo -id "$id" | grep -q "IsViewable" && break
    sleep 0.1
  done
  [ -n "$id" ] || { echo "the window did not appear" >&2; exit 1; }
  sleep 0.5
  xwininfo -id "$id" | grep -E "Width|Height"
  import -window "$id" "$0"
'
xvfb-run --auto-servernum --server-args="-screen 0 1200x500x24 -dpi 96" bash -c "$capture" "$output"
echo "$output"
