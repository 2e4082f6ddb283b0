#!/bin/sh
# Repeats the tests that play real-time audio through the private JACK dummy
# server while the machine is loaded, and counts how often each passes.
#
# Usage: scripts/audio_soak.sh [-b BUILD] [-n RUNS] [-l BURNERS] [-c CPUS] [REGEX]
#   -b BUILD    build directory with the tests (default build)
#   -n RUNS     runs of the selection (default 20)
#   -l BURNERS  busy loops started beside the tests (default 4, at most 4)
#   -c CPUS     pin the tests and the busy loops to these CPUs (taskset list,
#               e.g. 0,1 to play a loaded 2-core machine; default: no pinning)
#   REGEX       ctest -R selection (default: the audio, station and browser tests
#               that use the JACK server)
# Prints one line a run and, at the end, per test: passed/runs. Each run's
# output is kept in $TMPDIR/kavel-audio-soak.PID/. The busy loops end with the
# script (and after 6 hours in any case). Its JACK servers take turns through a
# lock file of their own (KAVEL_JACK_LOCK), not with the suites of other trees.
set -eu
build=build
runs=20
burners=4
cpus=""
while getopts b:n:l:c: opt; do
  case $opt in
    b) build=$OPTARG ;;
    n) runs=$OPTARG ;;
    l) burners=$OPTARG ;;
    c) cpus=$OPTARG ;;
    *) sed -n '2,16p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
regex=${1:-'^(Audio(Capture|Playback|Loopback|Devices)|StationE2e|WebBrowser)\.'}
[ "$burners" -le 4 ] || { echo "audio_soak: at most 4 busy loops" >&2; exit 2; }
pin=""
[ -n "$cpus" ] && pin="taskset -c $cpus"

out=${TMPDIR:-/tmp}/kavel-audio-soak.$$
mkdir -p "$out"
# A JACK server lock of its own: the soak takes turns with itself only, so one
# of its servers may run beside one of another suite's.
export KAVEL_JACK_LOCK="$out/jack.lock"
pids=""
stop() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
}
trap stop EXIT INT TERM
i=0
while [ "$i" -lt "$burners" ]; do
  $pin timeout 21600 sh -c 'while :; do :; done' &
  pids="$pids $!"
  i=$((i + 1))
done

r=1
while [ "$r" -le "$runs" ]; do
  log="$out/run-$r.log"
  $pin ctest --test-dir "$build" -R "$regex" --output-on-failure >"$log" 2>&1 || true
  echo "run $r: $(grep -c ' Passed ' "$log") passed, $(grep -c '\*\*\*Failed\|\*\*\*Timeout\|Exception:' "$log") failed" \
    "$(date -u +%H:%M:%S) load $(cut -d' ' -f1 /proc/loadavg)"
  r=$((r + 1))
done

echo "per test (passed/runs), logs in $out:"
cat "$out"/run-*.log | sed -n 's/.*Test *#[0-9]*: \([^ ]*\) \.*\(.*\)/\1 \2/p' |
  awk '{ t[$1]++; if ($2 ~ /^Passed/) p[$1]++ } END { for (k in t) printf "  %s %d/%d\n", k, p[k], t[k] }' |
  sort
