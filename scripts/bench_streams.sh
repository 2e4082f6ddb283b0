#!/bin/sh
# Peak memory and CPU of kaveld against recording length, on recordings that
# kavelsim generates on the fly into a pipe (no file is written): 12 kHz audio
# of 10 min, 1 h and 24 h; 100 kHz and 192 kHz I/Q of 10 min and 1 h decoded
# wideband (+/-45 kHz, +/-90 kHz). For comparison, the whole-record path on a
# 10-minute file of each kind. Prints one table row a case:
#   case  seconds  peak_MB  cpu_s  cpu_s_per_hour  x_real_time  spots
# Usage: scripts/bench_streams.sh [build-dir] [cases...]
#   cases: a10m a1h a24h w100_10m w100_1h w192_10m w192_1h whole_a10m whole_w100_10m
set -eu
BUILD=${1:-build}
shift 2>/dev/null || true
SIM="$BUILD/bin/kavelsim"
KAVELD="$BUILD/bin/kaveld"
TMP=$(mktemp -d /tmp/kavel-bench-XXXXXX)
trap 'rm -rf "$TMP"' EXIT
CASES=${*:-"a10m a1h a24h w100_10m w100_1h w192_10m w192_1h whole_a10m whole_w100_10m"}

# Beacons every 5 minutes over the recording (OPERA, KAVEL S, KAVEL L in turn,
# six callsigns over and over).
beacons() {  # seconds iq
    n=$1 iq=$2 t=20 k=0 args=""
    set -- K1ABC G4XYZ DL1AA F5ABC PA3XY VK2AB
    while [ "$t" -lt $((n - 60)) ] && [ $k -lt 300 ]; do
        if [ "$iq" = 1 ]; then f=$(( (k * 7919) % 80000 - 40000 )); else f=$((1400 + (k * 37) % 200)); fi
        i=$((k % 6 + 1)); eval call=\${$i}
        case $((k % 3)) in
            0) args="$args -b opera:$call@$t@$f@-15" ;;
            1) args="$args -b kvs:$call@$t@$f@-15" ;;
            2) args="$args -b kvl:$call:JN48@$t@$f@-15" ;;
        esac
        t=$((t + 300)); k=$((k + 1))
    done
    echo "$args"
}

# Runs "$@" (kaveld) under /usr/bin/time reading standard input; prints the row.
measure() {  # name seconds cmd...
    name=$1 secs=$2; shift 2
    "$@" >"$TMP/spots" 2>"$TMP/err" || true
    peak=$(sed -n 's/^BENCH \([0-9]*\) \([0-9.]*\) \([0-9.]*\)$/\1/p' "$TMP/err")
    user=$(sed -n 's/^BENCH \([0-9]*\) \([0-9.]*\) \([0-9.]*\)$/\2/p' "$TMP/err")
    sys=$(sed -n 's/^BENCH \([0-9]*\) \([0-9.]*\) \([0-9.]*\)$/\3/p' "$TMP/err")
    spots=$(grep -c ' : ' "$TMP/spots" || true)
    awk -v n="$name" -v s="$secs" -v p="$peak" -v u="$user" -v y="$sys" -v k="$spots" 'BEGIN {
        cpu = u + y; printf "%-16s %7d %8.1f %8.1f %9.1f %8.1f %6d\n", n, s, p / 1024, cpu, cpu * 3600 / s,
        (cpu > 0 ? s / cpu : 0), k }'
}
TIME="/usr/bin/time -f 'BENCH %M %U %S'"

printf "%-16s %7s %8s %8s %9s %8s %6s\n" case seconds peak_MB cpu_s cpu_s/h x_real spots
for c in $CASES; do
    case $c in
    a10m | a1h | a24h)
        case $c in a10m) n=600 ;; a1h) n=3600 ;; a24h) n=86400 ;; esac
        measure "$c" $n sh -c "$SIM -u -n $n $(beacons $n 0) - | $TIME $KAVELD -T 000000 -" ;;
    w100_10m | w100_1h | w192_10m | w192_1h)
        case $c in w100*) r=100000 t=45000 ;; *) r=192000 t=90000 ;; esac
        case $c in *10m) n=600 ;; *) n=3600 ;; esac
        measure "$c" $n sh -c "$SIM -i -u -r $r -n $n $(beacons $n 1) - | $TIME $KAVELD -T 000000 -i -t $t -" ;;
    whole_a10m)
        "$SIM" -n 600 $(beacons 600 0) "$TMP/a.wav"
        measure "$c" 600 sh -c "$TIME $KAVELD -T 000000 --block 1e8 $TMP/a.wav"
        rm -f "$TMP/a.wav" ;;
    whole_w100_10m)
        "$SIM" -i -r 100000 -n 600 $(beacons 600 1) "$TMP/w.wav"
        measure "$c" 600 sh -c "$TIME $KAVELD -T 000000 -i -t 45000 --block 1e8 $TMP/w.wav"
        measure "blocks_w100_10m" 600 sh -c "$TIME $KAVELD -T 000000 -i -t 45000 $TMP/w.wav"
        rm -f "$TMP/w.wav" ;;
    esac
done
