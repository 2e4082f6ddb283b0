#!/bin/sh
# Builds kavel, writes an example recording with kavelsim (an OPERA Op05 beacon,
# a KAVEL S and a KAVEL L beacon, all well below the noise of a 2500 Hz channel)
# and decodes it with kaveld, printing the spots.
set -eu
cd "$(dirname "$0")/.."
JOBS=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$JOBS" --target kaveld kavelsim kavel >/dev/null
mkdir -p out
./build/bin/kavelsim -r 12000 -n 75 -s 7 \
  -b opera:K1ABC@4.2@1450@-20 \
  -b kvs:DL1ABC@20.7@1530@-19 \
  -b kvl:G4XYZ:IO91WM@30.1@1610@-18 \
  out/example.wav
echo "Recording: out/example.wav (75 s, 12000 Hz, 16-bit mono)"
echo "Beacons sent: OPERA K1ABC at 4.2 s 1450 Hz -20 dB, KAVEL S DL1ABC at 20.7 s 1530 Hz -19 dB,"
echo "              KAVEL L G4XYZ IO91WM at 30.1 s 1610 Hz -18 dB (SNR in 2500 Hz)"
echo "Decoded spots:"
./build/bin/kaveld out/example.wav
# The same recording through the Python package, when numpy is there.
for py in python3 /usr/bin/python3; do
  if "$py" -c "import numpy" 2>/dev/null; then
    echo "Decoded with the Python package (python/examples/decode_wav.py):"
    KAVEL_LIBRARY="$PWD/build/lib/libkavel.so.5" PYTHONPATH="$PWD/python" \
      "$py" python/examples/decode_wav.py out/example.wav
    break
  fi
done
