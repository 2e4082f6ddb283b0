#!/bin/sh
# Makes the README's picture: runs the demo (scripts/demo.sh: build, write the
# example recording with three beacons well below the noise, decode it), then
# decodes the same recording again with -W and writes the waterfall to
# docs/demo-waterfall.png (640 x 320 pixels, UTC axis from -T).
set -eu
cd "$(dirname "$0")/.."
./scripts/demo.sh
mkdir -p docs
./build/bin/kaveld -T 120000 -G 640x320 -W docs/demo-waterfall.png out/example.wav >/dev/null
echo "Picture: docs/demo-waterfall.png"
