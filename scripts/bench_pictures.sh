#!/bin/sh
# Cost of kaveld's pictures: the same 10-minute recordings decoded with and
# without -W, paired run by run with farm-bench (A = with the picture, B =
# without); the ratio A/B - 1 is the share the picture adds to the decode.
#  1. a 10-minute 12000 Hz Op05 recording, default options (all protocols);
#  2. WIDE=1: also a 10-minute 100 kHz I/Q capture, -i -t 50000 (scan band picture).
# Usage: scripts/bench_pictures.sh [BIN_DIR] (default build/bin); RUNS=N (default 5).
set -eu
BIN=${1:-$(dirname "$0")/../build/bin}
RUNS=${RUNS:-5}
TMP=$(mktemp -d /tmp/kavel-picbench-XXXXXX)
trap 'rm -rf "$TMP"' EXIT INT TERM
for p in kavelsim kaveld; do
  [ -x "$BIN/$p" ] || { echo "bench_pictures.sh: no $p in $BIN" >&2; exit 1; }
done
command -v farm-bench >/dev/null || { echo "bench_pictures.sh: needs farm-bench" >&2; exit 1; }

# One frame every 40 s over ten minutes, OPERA, KAVEL S and KAVEL L in turn.
frames() {
  centre=$1; t=2; i=0
  while [ $((t + 42)) -lt 600 ]; do
    f=$(awk -v c="$centre" -v i="$i" 'BEGIN { printf "%.1f", c + 30 * ((i * 37) % 11 - 5) }')
    case $((i % 3)) in
      1) printf ' -b kvs:G4XYZ@%d@%s@-18' "$t" "$f" ;;
      2) printf ' -b kvl:DL2QRP:JO62QM@%d@%s@-18' "$t" "$f" ;;
      *) printf ' -b opera:K1ABC@%d@%s@-19' "$t" "$f" ;;
    esac
    t=$((t + 40)); i=$((i + 1))
  done
}

# shellcheck disable=SC2046
"$BIN/kavelsim" -r 12000 -n 600 -s 3 $(frames 1500) "$TMP/audio.wav"
echo "== 10 min, 12000 Hz audio, kaveld -W vs kaveld"
farm-bench -n "$RUNS" --timeout 600 --vs "$BIN/kaveld -T 000000 $TMP/audio.wav" -- \
  "$BIN/kaveld" -T 000000 -W "$TMP/audio.png" "$TMP/audio.wav"

if [ "${WIDE:-0}" = 1 ]; then
  # shellcheck disable=SC2046
  "$BIN/kavelsim" -i -r 100000 -n 600 -s 3 $(frames 0 | sed 's/@-1[89]/@-16/g') "$TMP/iq.wav"
  echo "== 10 min, 100 kHz I/Q wideband, kaveld -W vs kaveld"
  farm-bench -n "$RUNS" --timeout 1800 --vs "$BIN/kaveld -T 000000 -i -t 50000 $TMP/iq.wav" -- \
    "$BIN/kaveld" -T 000000 -i -t 50000 -W "$TMP/iq.png" "$TMP/iq.wav"
fi
