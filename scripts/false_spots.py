#!/usr/bin/env python3
"""False spots in beacon-free noise of three kinds, by default 24 hours each.

Recordings of 300 s (12000 Hz, Op05) rendered by kavelsim from seeds, decoded
by kaveld with default options and again with 256 known callsigns (-c, the
OPERA deep search), every spot counted:
  white    white Gaussian noise
  bursts   the same with impulsive noise: bursts of 1 .. 20 ms, 10 .. 35 dB above
           the noise, two a second
  mixed    bursts plus two steady carriers (-5 .. +10 dB in 2500 Hz) and two
           randomly keyed carriers (-15 .. 0 dB, keyed per chip or per 0.05 ..
           1 s) that follow no frame, all within 1500 +/- 190 Hz

--kaveld-args passes further options to every run, e.g. "--stack all" for the
stacking of repeated frames.

Usage: scripts/false_spots.py [--bin DIR] [--hours H] [--jobs N] [--kinds LIST]
                              [--runs LIST] [--seed S] [--kaveld-args "ARGS"]
"""

import argparse
import multiprocessing as mp
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sensitivity import parse_spots, random_call  # noqa: E402

SECONDS = 300
KINDS = ("white", "bursts", "mixed")
RUNS = ("default", "known256")


def noise_args(kind, seed):
    if kind == "white":
        return []
    args = ["-I", "10~35@2@1~20"]
    if kind == "mixed":
        args += ["-C", "1310~1690@-5~10", "-C", "1310~1690@-5~10",
                 "-K", "1310~1690@-15~0", "-K", "1310~1690@-15~0@0.05~1"]
    return args


def known_list(path, seed):
    rng = random.Random(seed)
    calls = set()
    while len(calls) < 256:
        calls.add(random_call(rng))
    with open(path, "w") as f:
        f.write("\n".join(sorted(calls)) + "\n")


def block(task):
    """One recording: (kind, seed, {run: spots})."""
    bindir, tmp, kind, seed, runs, known, extra = task
    path = os.path.join(tmp, "%s-%d.wav" % (kind, seed))
    subprocess.run([os.path.join(bindir, "kavelsim"), "-n", str(SECONDS), "-s", str(seed)] +
                   noise_args(kind, seed) + [path], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    out = {}
    for run in runs:
        args = (["-c", known] if run == "known256" else []) + extra
        r = subprocess.run([os.path.join(bindir, "kaveld"), "-T", "000000"] + args + [path],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        out[run] = parse_spots(r.stdout)
    os.unlink(path)
    return kind, seed, out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "bin"))
    ap.add_argument("--hours", type=float, default=24.0, help="hours of noise per kind")
    ap.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--runs", default=",".join(RUNS))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--kaveld-args", default="", help="further kaveld options for every run")
    a = ap.parse_args()
    extra = shlex.split(a.kaveld_args)
    for prog in ("kavelsim", "kaveld"):
        if not os.access(os.path.join(a.bin, prog), os.X_OK):
            sys.exit("false_spots.py: no %s in %s (use --bin)" % (prog, a.bin))
    kinds = [k for k in a.kinds.split(",") if k]
    runs = [r for r in a.runs.split(",") if r]
    for k in kinds:
        if k not in KINDS:
            sys.exit("false_spots.py: unknown kind '%s' (%s)" % (k, ", ".join(KINDS)))
    for r in runs:
        if r not in RUNS:
            sys.exit("false_spots.py: unknown run '%s' (%s)" % (r, ", ".join(RUNS)))
    n = max(1, int(round(a.hours * 3600 / SECONDS)))

    tmp = tempfile.mkdtemp(prefix="kavel-false-")
    try:
        known = os.path.join(tmp, "known.txt")
        known_list(known, a.seed)
        tasks = [(a.bin, tmp, k, 800000000 + a.seed * 1000000 + KINDS.index(k) * 100000 + i, runs,
                  known, extra) for k in kinds for i in range(n)]
        with mp.Pool(a.jobs) as pool:
            results = list(pool.imap_unordered(block, tasks))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print("False spots: %d recordings of %d s (%.1f h) per kind%s" %
          (n, SECONDS, n * SECONDS / 3600, (", kaveld " + a.kaveld_args) if extra else ""))
    print("%-8s %s" % ("kind", "  ".join("%10s" % r for r in runs)))
    for k in kinds:
        rows = [r for r in results if r[0] == k]
        print("%-8s %s" % (k, "  ".join("%10d" % sum(len(r[2][run]) for r in rows) for run in runs)))
        for _, seed, out in sorted(rows, key=lambda r: r[1]):
            for run in runs:
                for s in out[run]:
                    print("  false spot (%s, %s, seed %d): %s %s%s" %
                          (k, run, seed, s["proto"], s["call"], " *" if s["deep"] else ""))


if __name__ == "__main__":
    main()
