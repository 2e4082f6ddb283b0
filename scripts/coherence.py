#!/usr/bin/env python3
"""Deep-search decode rate against SNR for carriers of limited phase coherence.

Each trial simulates one 45 s recording with kavelsim: one OPERA Op05 frame of a
random callsign at a random start and carrier, its carrier phase walking at
random with the given coherence time (kavelsim -P; 0 = phase-stable), white
noise of a seeded generator. kaveld decodes it with the callsign among 10 known
(-c) and any further kaveld options given (--kaveld-args). Per coherence time
the script prints the share of frames found at each SNR and the 50 % point,
interpolated as scripts/sensitivity.py does.

Usage: scripts/coherence.py [--bin DIR] [--trials N] [--jobs N]
                            [--coherence LIST] [--grid=LO:HI:STEP]
                            [--kaveld-args "ARGS"] [--seed S]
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
from sensitivity import CHIP, half_point, random_call, run_kaveld  # noqa: E402


def trial(task):
    """One recording: (coherence, snr, found, wrong spots)."""
    bindir, tmp, tc, snr, seed, extra = task
    rng = random.Random(seed)
    path = os.path.join(tmp, "c%d.wav" % seed)
    call = random_call(rng)
    freq = 1500.0 + rng.uniform(-150.0, 150.0)
    seconds, frame = 45.0, 239 * CHIP
    start = rng.uniform(0.0, seconds - frame - 0.5)
    sim = [os.path.join(bindir, "kavelsim"), "-b",
           "opera:%s@%.3f@%.2f@%.2f" % (call, start, freq, snr),
           "-P", "%g" % tc, "-n", "%g" % seconds, "-s", str(seed), path]
    subprocess.run(sim, check=True, stdout=subprocess.DEVNULL)
    others = set()
    while len(others) < 9:
        c = random_call(rng)
        if c != call:
            others.add(c)
    known = sorted(others) + [call]
    rng.shuffle(known)
    spots = run_kaveld(bindir, ["-c", ",".join(known)] + extra, path)
    os.unlink(path)
    return (tc, snr, any(s["call"] == call for s in spots),
            sum(1 for s in spots if s["call"] != call))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "bin"))
    ap.add_argument("--trials", type=int, default=40, help="recordings per SNR and coherence")
    ap.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    ap.add_argument("--coherence", default="0,60,10,2", help="coherence times, s (0: stable)")
    ap.add_argument("--grid", default="-30:-22:1", help="SNR grid LO:HI:STEP, dB")
    ap.add_argument("--kaveld-args", default="", help="further kaveld options")
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    for prog in ("kavelsim", "kaveld"):
        if not os.access(os.path.join(a.bin, prog), os.X_OK):
            sys.exit("coherence.py: no %s in %s (use --bin)" % (prog, a.bin))
    lo, hi, step = (float(v) for v in a.grid.split(":"))
    grid = []
    s = lo
    while s <= hi + 1e-9:
        grid.append(round(s, 3))
        s += step
    tcs = [float(v) for v in a.coherence.split(",")]
    extra = shlex.split(a.kaveld_args)

    tmp = tempfile.mkdtemp(prefix="kavel-coh-")
    tasks, seed = [], a.seed * 1000003
    for tc in tcs:
        for snr in grid:
            for _ in range(a.trials):
                seed += 1
                tasks.append((a.bin, tmp, tc, snr, seed, extra))
    results = {}
    try:
        with mp.Pool(a.jobs) as pool:
            for tc, snr, ok, wrong in pool.imap_unordered(trial, tasks, chunksize=4):
                r = results.setdefault(tc, {}).setdefault(snr, [0, 0, 0])
                r[0] += ok
                r[1] += 1
                r[2] += wrong
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print("Deep search (10 known callsigns%s), OPERA Op05, 45 s; %d trials per point" %
          ((", kaveld " + a.kaveld_args) if a.kaveld_args else "", a.trials))
    for tc in tcs:
        rates = [results[tc][s][0] / results[tc][s][1] for s in grid]
        wrong = sum(results[tc][s][2] for s in grid)
        hp = half_point(grid, rates)
        print("\ncoherence %s: 50 %% point %s; wrong-callsign spots %d" %
              ("stable" if tc == 0 else "%g s" % tc,
               "not reached" if hp is None else "%.2f dB" % hp, wrong))
        for s, r in zip(grid, rates):
            print("  %6.1f dB  %5.1f %%  %s" % (s, 100 * r, "#" * int(round(40 * r))))


if __name__ == "__main__":
    main()
