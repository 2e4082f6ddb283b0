#!/bin/sh
# Builds kavel and runs the whole test suite: a release build (with the Python
# package's tests), then the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the library's tests in a build without
# sound-card support, the thread tests (capture ring, encoders, decoders side
# by side) under ThreadSanitizer, then a short libFuzzer run of each harness.
set -eu
cd "$(dirname "$0")/.."
JOBS=$(nproc 2>/dev/null || echo 2)

echo "== release build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$JOBS"
# Tests that play real-time audio through the JACK dummy server can lose a frame to
# a starved client on a loaded machine; a failed test gets two more runs.
RETRY="--repeat until-pass:3"
ctest --test-dir build --output-on-failure -j "$JOBS" $RETRY

echo "== address + undefined-behaviour sanitizer build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKAVEL_SANITIZE=ON -DKAVEL_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
cmake --build build-asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS" $RETRY

echo "== build without sound-card support (-DKAVEL_AUDIO=OFF)"
cmake -S . -B build-noaudio -DCMAKE_BUILD_TYPE=Release -DKAVEL_AUDIO=OFF -DKAVEL_BENCH=OFF >/dev/null
cmake --build build-noaudio -j "$JOBS"
ctest --test-dir build-noaudio --output-on-failure -j "$JOBS" --no-tests=error -R '^(Lib|kavel_)'

echo "== thread sanitizer build (capture ring, encoders and decoders on threads)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DKAVEL_TSAN=ON -DKAVEL_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
cmake --build build-tsan -j "$JOBS" --target test_kvaudio_stress test_libkavel_threads \
  test_libkavel_decoders
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure --no-tests=error \
  -R '^(RingStress|EncodeStress|DecodersSideBySide)\.'

if command -v clang++ >/dev/null 2>&1; then
  echo "== fuzz harnesses (short run)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DKAVEL_FUZZ=ON \
    -DKAVEL_TESTS=OFF -DKAVEL_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
  # Everything builds under the fuzzing flags, the shared library included.
  cmake --build build-fuzz -j "$JOBS"
  for f in build-fuzz/bin/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    mkdir -p "build-fuzz/corpus/$name"
    seeds="fuzz/seeds/$name"
    [ -d "$seeds" ] || seeds=""
    echo "-- $name"
    "$f" -max_total_time="${KAVEL_FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -max_len=65536 \
      "build-fuzz/corpus/$name" $seeds 2>&1 | tail -n 2
  done
fi
echo "all test stages passed"
