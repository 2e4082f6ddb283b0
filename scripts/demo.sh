#!/bin/sh
# Builds kavel, generates an example recording with kavelsim and decodes it.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
./build/bin/kaveld -h
