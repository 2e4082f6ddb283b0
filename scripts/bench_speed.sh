#!/bin/sh
# Decoding speed and peak memory of kaveld on long recordings:
#  1. a 10-minute 12000 Hz Op05 recording, default options (all protocols);
#  2. the same with 10 known callsigns (deep search);
#  3. a 10-minute 100 kHz I/Q capture, -i -t 50000 -S 40 (wideband scan and tiles);
#  4. a 120 s OPERA recording against jt9 FST4W-120 (WSJT-X) on its own 120 s recording,
#     paired in one farm-bench run (when farm-bench, jt9 and fst4sim are installed).
# Each line gives CPU time (user + system), wall time, the real-time factor
# (recording length / CPU time) and the peak resident memory from /usr/bin/time -v.
# Usage: scripts/bench_speed.sh [BIN_DIR] (default build/bin); MINUTES=N changes the length.
set -eu
BIN=${1:-$(dirname "$0")/../build/bin}
MIN=${MINUTES:-10}
SEC=$((MIN * 60))
TMP=$(mktemp -d /tmp/kavel-bench-XXXXXX)
trap 'rm -rf "$TMP"' EXIT INT TERM

for p in kavelsim kaveld; do
  [ -x "$BIN/$p" ] || { echo "bench_speed.sh: no $p in $BIN" >&2; exit 1; }
done

# One OPERA frame every 40 s at three carriers, and a KAVEL S and a KAVEL L frame now and then.
frames() {
  centre=$1; spread=$2
  t=2; i=0
  while [ $((t + 42)) -lt "$SEC" ]; do
    f=$(awk -v c="$centre" -v s="$spread" -v i="$i" 'BEGIN { printf "%.1f", c + s * ((i * 37) % 11 - 5) / 5 }')
    case $((i % 5)) in
      3) printf ' -b kvs:G4XYZ@%d@%s@-17' "$t" "$f" ;;
      4) printf ' -b kvl:DL2QRP:JO62QM@%d@%s@-17' "$t" "$f" ;;
      *) printf ' -b opera:K1ABC@%d@%s@-18' "$t" "$f" ;;
    esac
    t=$((t + 40)); i=$((i + 1))
  done
}

measure() {
  label=$1; seconds=$2; shift 2
  /usr/bin/time -v "$@" >"$TMP/out" 2>"$TMP/time" || true
  awk -v label="$label" -v len="$seconds" -v spots="$(wc -l <"$TMP/out")" '
    /User time/ { u = $NF } /System time/ { s = $NF }
    /Elapsed \(wall clock\)/ { n = split($NF, a, ":"); w = 0; for (k = 1; k <= n; k++) w = w * 60 + a[k] }
    /Maximum resident set size/ { m = $NF }
    END { cpu = u + s; printf "%-44s cpu %7.2f s  wall %7.2f s  %7.0fx real time  peak %7.1f MiB  %d spot(s)\n",
          label, cpu, w, (cpu > 0 ? len / cpu : 0), m / 1024, spots }' "$TMP/time"
}

KNOWN=G0AAA,K1ABC,DL9ZZ,F6XYZ,JA1AAA,VK3ABC,W1AW,ON4KST,PA0QRP,SM6XYZ

"$BIN/kavelsim" $(frames 1500 150) -n "$SEC" -s 7 "$TMP/audio.wav"
measure "${MIN} min 12000 Hz Op05, default" "$SEC" "$BIN/kaveld" -T 000000 "$TMP/audio.wav"
measure "${MIN} min 12000 Hz Op05, 10 known callsigns" "$SEC" "$BIN/kaveld" -T 000000 -c "$KNOWN" "$TMP/audio.wav"
measure "${MIN} min 12000 Hz Op05, OPERA only" "$SEC" "$BIN/kaveld" -T 000000 -p opera "$TMP/audio.wav"
rm -f "$TMP/audio.wav"

"$BIN/kavelsim" $(frames 0 45000) -C 9000@10 -i -r 100000 -n "$SEC" -s 8 "$TMP/iq.wav"
measure "${MIN} min 100 kHz I/Q, -i -t 50000 -S 40" "$SEC" "$BIN/kaveld" -T 000000 -i -t 50000 -S 40 "$TMP/iq.wav"

# Against a peer: a 120 s recording of one OPERA beacon (all protocols, default
# options) and WSJT-X's FST4W-120 decoder on its own 120 s recording (fst4sim),
# paired run by run in one farm-bench call. Quote the medians and A/B cpu.
if command -v farm-bench >/dev/null 2>&1 && command -v jt9 >/dev/null 2>&1 &&
   command -v fst4sim >/dev/null 2>&1; then
  "$BIN/kavelsim" -n 120 -s 11 -b opera:K1ABC@30@1520@-20 "$TMP/op120.wav"
  (cd "$TMP" && fst4sim "K1ABC FN42 37" 120 1500 0.0 0.1 1.0 1 -25 T >/dev/null 2>&1)
  KAVELD=$(cd "$BIN" && pwd)/kaveld
  echo "120 s OPERA recording, all protocols (A) against jt9 FST4W-120 on its own 120 s recording (B):"
  (cd "$TMP" && farm-bench -n ${RUNS:-9} --vs "jt9 -W -p 120 -f 1500 -F 200 -d 3 $TMP/000000_0001.wav" \
    -- "$KAVELD" -T 000000 "$TMP/op120.wav")
else
  echo "bench_speed.sh: farm-bench, jt9 or fst4sim missing: no comparison with FST4W-120" >&2
fi
