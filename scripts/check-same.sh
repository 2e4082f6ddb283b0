#!/bin/sh
# Decodes a fixed set of generated recordings with kaveld built from a given
# commit and from the working tree, and compares standard output and the -D
# lines of standard error: a change that should not alter decoding must give
# identical text.
# Usage: scripts/check-same.sh [COMMIT] [BUILD_DIR]
#   COMMIT     reference commit (default main)
#   BUILD_DIR  build of the working tree holding bin/kaveld and bin/kavelsim
#              (default build)
# Exit status 0 when every case matches, 1 otherwise.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
REF=${1:-main}
NEW=$(cd "${2:-$ROOT/build}" && pwd)/bin
TMP=$(mktemp -d /tmp/kavel-same-XXXXXX)
trap 'rm -rf "$TMP"' EXIT INT TERM

for p in kavelsim kaveld; do
  [ -x "$NEW/$p" ] || { echo "check-same.sh: no $p in $NEW" >&2; exit 1; }
done

# Reference kaveld from the commit, built in a scratch tree.
git -C "$ROOT" archive "$REF" | tar -x -C "$TMP" --one-top-level=src
cmake -S "$TMP/src" -B "$TMP/build" -DCMAKE_BUILD_TYPE=Release -DKAVEL_TESTS=OFF \
  -DKAVEL_BENCH=OFF >"$TMP/cmake.log" 2>&1 || { cat "$TMP/cmake.log" >&2; exit 1; }
cmake --build "$TMP/build" -j6 --target kaveld >"$TMP/build.log" 2>&1 ||
  { tail -20 "$TMP/build.log" >&2; exit 1; }
OLD=$TMP/build/bin
SIM=$NEW/kavelsim

# Recordings: narrowband audio (all three protocols, a weak frame, drift, a
# carrier), a slower sub-mode, an I/Q capture, a wideband I/Q capture.
"$SIM" -n 120 -s 3 -b opera:K1ABC@5@1480@-16 -b kvs:G4XYZ@40@1550@-15 \
  -b kvl:DL2QRP:JO62QM@70@1420@-15 -b opera:W1AW@80@1600@-21@3 \
  -C 1350@-10 "$TMP/nb.wav" >/dev/null
"$SIM" -n 100 -s 5 -m 1 -b opera:F6XYZ@10@1510@-17 -b kvs:PA0QRP@30@1490@-17 \
  "$TMP/op1.wav" >/dev/null
"$SIM" -n 90 -s 7 -i -r 24000 -b opera:JA1AAA@4@350@-17 -b kvl:VK3ABC:QF22LE@40@-420@-15 \
  "$TMP/iq.wav" >/dev/null
"$SIM" -n 80 -s 9 -i -r 48000 -b opera:SM6XYZ@3@-9000@-15 -b kvs:ON4KST@20@4000@-14 \
  -b opera:G0AAA@40@12500@-15 "$TMP/wide.wav" >/dev/null

"$SIM" -n 5 -s 11 "$TMP/tiny.wav" >/dev/null

KNOWN=G0AAA,K1ABC,DL9ZZ,F6XYZ,JA1AAA,VK3ABC,W1AW,ON4KST,PA0QRP,SM6XYZ

# name | kaveld arguments (the recording last)
cat >"$TMP/cases" <<CASES
nb|-T 000000 $TMP/nb.wav
nb-D|-T 000000 -D $TMP/nb.wav
nb-deep-D|-T 000000 -D -c $KNOWN $TMP/nb.wav
nb-known-only|-T 000000 -k -c $KNOWN $TMP/nb.wav
nb-opera-L1|-T 000000 -D -p classic -L 1 -M 0 $TMP/nb.wav
nb-window-D|-T 000000 -D -d 30:90 -e 10:110 $TMP/nb.wav
nb-drift-D|-T 000000 -D -r 20 $TMP/nb.wav
nb-spread-D|-T 000000 -D -w 6 -c $KNOWN $TMP/nb.wav
nb-strict-D|-T 000000 -D -M 40 -O 0.05 -P -L 200 $TMP/nb.wav
nb-carrier-snr|-T 000000 -C -p kvs,kvl $TMP/nb.wav
op1-D|-T 000000 -D -m 1 -c $KNOWN $TMP/op1.wav
iq-D|-T 000000 -D -i -f 0 -t 600 $TMP/iq.wav
iq-deep-D|-T 000000 -D -i -f 0 -t 600 -c $KNOWN $TMP/iq.wav
wide-D|-T 000000 -D -i -f 0 -t 20000 $TMP/wide.wav
wide-deep-D|-T 000000 -D -i -f 0 -t 20000 -c $KNOWN $TMP/wide.wav
short-D|-T 000000 -D -m 32 $TMP/op1.wav
tiny-D|-T 000000 -D -m 32 $TMP/tiny.wav
CASES

fail=0
while IFS='|' read -r name args; do
  # shellcheck disable=SC2086
  "$OLD/kaveld" $args >"$TMP/$name.old.out" 2>"$TMP/$name.old.err" && ro=0 || ro=$?
  # shellcheck disable=SC2086
  "$NEW/kaveld" $args >"$TMP/$name.new.out" 2>"$TMP/$name.new.err" && rn=0 || rn=$?
  spots=$(wc -l <"$TMP/$name.new.out")
  lines=$(wc -l <"$TMP/$name.new.err")
  if [ "$ro" = "$rn" ] && cmp -s "$TMP/$name.old.out" "$TMP/$name.new.out" &&
     cmp -s "$TMP/$name.old.err" "$TMP/$name.new.err"; then
    printf 'same     %-20s status %d, %d spot(s), %d -D line(s)\n' "$name" "$rn" "$spots" "$lines"
  else
    printf 'DIFFERS  %-20s status %s -> %s\n' "$name" "$ro" "$rn"
    diff "$TMP/$name.old.out" "$TMP/$name.new.out" | head -10 || true
    diff "$TMP/$name.old.err" "$TMP/$name.new.err" | head -20 || true
    fail=1
  fi
done <"$TMP/cases"
[ $fail = 0 ] && echo "check-same.sh: identical to $REF" || echo "check-same.sh: DIFFERENT from $REF"
exit $fail
