#!/usr/bin/env python3
"""Decode rate against SNR for each protocol, and false spots in noise.

Each trial simulates one recording with kavelsim (one frame at a random start
and carrier, a random callsign, white noise of a seeded generator) and decodes
it with kaveld. Per mode the script prints the share of frames decoded at each
SNR and the SNR of the 50 % point, interpolated between the two grid points
around it; then it decodes an hour of noise, in 45 s blocks, with and without a
list of known callsigns and counts the spots. Trials run in parallel processes.

Modes:
  opera-blind  OPERA Op05, 45 s recordings, default options
  opera-deep   the same recordings, with the callsign among 10 known (-c)
  kvs          KAVEL S, 45 s recordings
  kvl          KAVEL L, 50 s recordings
  stack        a beacon repeating its OPERA Op05 frame every minute, 10-minute
               recordings (ten frames): stack-blind decodes them with
               --stack blind, stack-deep with --stack known and the callsign
               among 10 known; "found" is any frame of the beacon, and the share
               of its frames found is shown too (--stack-baseline: the same
               recordings also without stacking)

Usage: scripts/sensitivity.py [--bin DIR] [--trials N] [--jobs N]
                              [--modes LIST] [--noise-hours H] [--seed S]
                              [--stack-baseline]
"""

import argparse
import multiprocessing as mp
import os
import random
import shutil
import subprocess
import sys
import tempfile

CHIP = 0.128
GRIDS = {
    "opera-blind": [x * 0.5 for x in range(-54, -35)],   # -27 .. -18 dB
    "opera-deep": [x * 0.5 for x in range(-60, -43)],    # -30 .. -22 dB
    "kvs": [x * 0.5 for x in range(-58, -37)],           # -29 .. -19 dB
    "kvl": [x * 0.5 for x in range(-58, -37)],
    "stack-blind": [float(x) for x in range(-29, -23)],  # -29 .. -24 dB
    "stack-deep": [float(x) for x in range(-31, -25)],   # -31 .. -26 dB
}
# Repeated frames: recording length, frames and their period.
STACK_SECONDS, STACK_FRAMES, STACK_PERIOD = 600.0, 10, 60.0
LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
PREFIXES = ["K", "W", "N", "G", "F", "DL", "PA", "ON", "VK", "JA", "SM", "OH", "EA", "I", "ZL", "VE"]


def random_call(rng):
    """A callsign of plausible structure: prefix, digit, one to three letters."""
    return (rng.choice(PREFIXES) + str(rng.randrange(10)) +
            "".join(rng.choice(LETTERS) for _ in range(rng.randint(1, 3))))


def random_locator(rng):
    return (rng.choice(LETTERS[:18]) + rng.choice(LETTERS[:18]) + str(rng.randrange(10)) +
            str(rng.randrange(10)) + rng.choice(LETTERS[:24]) + rng.choice(LETTERS[:24]))


def parse_spots(text):
    spots = []
    for line in text.splitlines():
        w = line.split()
        if len(w) >= 8 and w[6] == ":":
            spots.append({"proto": w[4] + " " + w[5], "call": w[7], "deep": w[-1] == "*"})
    return spots


def run_kaveld(bindir, args, path):
    r = subprocess.run([os.path.join(bindir, "kaveld"), "-T", "000000"] + args + [path],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return parse_spots(r.stdout)


def known_args(rng, call):
    """-c with the callsign among 10 known, in random order."""
    others = set()
    while len(others) < 9:
        c = random_call(rng)
        if c != call:
            others.add(c)
    known = sorted(others) + [call]
    rng.shuffle(known)
    return ["-c", ",".join(known)]


def trial(task):
    """One recording: (mode, snr, decoded, wrong spots, frames found) per decoding run."""
    bindir, tmp, mode, snr, seed, baseline = task
    rng = random.Random(seed)
    path = os.path.join(tmp, "t%d.wav" % seed)
    call = random_call(rng)
    freq = 1500.0 + rng.uniform(-150.0, 150.0)
    repeat = []
    if mode == "kvl":
        seconds, frame = 50.0, 321 * CHIP
        spec = "kvl:%s:%s" % (call, random_locator(rng))
    elif mode == "stack":
        seconds, frame = STACK_SECONDS, 239 * CHIP
        spec = "opera:%s" % call
        repeat = ["-e", "%d@%g" % (STACK_FRAMES, STACK_PERIOD)]
    else:
        seconds, frame = 45.0, 239 * CHIP
        spec = ("kvs:%s" if mode == "kvs" else "opera:%s") % call
    last = seconds - (STACK_FRAMES - 1) * STACK_PERIOD if mode == "stack" else seconds
    start = rng.uniform(0.0, last - frame - 0.5)
    sim = [os.path.join(bindir, "kavelsim"), "-b", "%s@%.3f@%.2f@%.2f" % (spec, start, freq, snr),
           "-n", "%g" % seconds, "-s", str(seed)] + repeat + [path]
    subprocess.run(sim, check=True, stdout=subprocess.DEVNULL)
    out = []
    if mode == "opera":
        runs = [("opera-blind", []), ("opera-deep", known_args(rng, call))]
    elif mode == "stack":
        known = known_args(rng, call)
        runs = [("stack-blind", ["--stack", "blind"]), ("stack-deep", ["--stack", "known"] + known)]
        if baseline:
            runs += [("stack-blind-off", []), ("stack-deep-off", known)]
    else:
        runs = [(mode, [])]
    for name, args in runs:
        spots = run_kaveld(bindir, args, path)
        frames = sum(1 for s in spots if s["call"] == call)
        wrong = sum(1 for s in spots if s["call"] != call)
        out.append((name, snr, frames > 0, wrong, frames))
    os.unlink(path)
    return out


def noise_block(task):
    """One 45 s block of noise: spots without and with 10 known callsigns."""
    bindir, tmp, seed = task
    rng = random.Random(seed)
    path = os.path.join(tmp, "n%d.wav" % seed)
    subprocess.run([os.path.join(bindir, "kavelsim"), "-n", "45", "-s", str(seed), path],
                   check=True, stdout=subprocess.DEVNULL)
    blind = run_kaveld(bindir, [], path)
    known = ",".join(random_call(rng) for _ in range(10))
    deep = run_kaveld(bindir, ["-c", known], path)
    os.unlink(path)
    return blind, deep


def half_point(grid, rates):
    """SNR where the rate first crosses 50 %, interpolated; None when it never does."""
    pts = sorted(zip(grid, rates))
    for (s0, r0), (s1, r1) in zip(pts, pts[1:]):
        if r0 < 0.5 <= r1:
            return s0 + (0.5 - r0) * (s1 - s0) / (r1 - r0)
    if pts and pts[0][1] >= 0.5:
        return float("-inf")
    return None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "bin"))
    ap.add_argument("--trials", type=int, default=40, help="recordings per SNR and mode")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--modes", default="opera,kvs,kvl")
    ap.add_argument("--noise-hours", type=float, default=1.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--stack-baseline", action="store_true",
                    help="stack mode: decode the same recordings without stacking too")
    a = ap.parse_args()
    for prog in ("kavelsim", "kaveld"):
        if not os.access(os.path.join(a.bin, prog), os.X_OK):
            sys.exit("sensitivity.py: no %s in %s (use --bin)" % (prog, a.bin))

    tmp = tempfile.mkdtemp(prefix="kavel-sens-")
    try:
        tasks = []
        seed = a.seed * 1000003
        for mode in a.modes.split(","):
            if mode == "opera":
                grid = sorted(set(GRIDS["opera-blind"]) | set(GRIDS["opera-deep"]))
            elif mode == "stack":
                grid = sorted(set(GRIDS["stack-blind"]) | set(GRIDS["stack-deep"]))
            else:
                grid = GRIDS[mode]
            for snr in grid:
                for _ in range(a.trials):
                    seed += 1
                    tasks.append((a.bin, tmp, mode, snr, seed, a.stack_baseline))
        results = {}
        with mp.Pool(a.jobs) as pool:
            for out in pool.imap_unordered(trial, tasks, chunksize=4):
                for name, snr, ok, wrong, frames in out:
                    r = results.setdefault(name, {}).setdefault(snr, [0, 0, 0, 0])
                    r[0] += ok
                    r[1] += 1
                    r[2] += wrong
                    r[3] += frames
            blocks = int(round(a.noise_hours * 3600 / 45))
            noise = list(pool.imap_unordered(
                noise_block, [(a.bin, tmp, 900000000 + a.seed * 100000 + i) for i in range(blocks)]))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print("Decode rate by SNR (dB in 2500 Hz, frame-average power), %d trials per point" % a.trials)
    for name in ("opera-blind", "opera-deep", "kvs", "kvl", "stack-blind", "stack-deep",
                 "stack-blind-off", "stack-deep-off"):
        if name not in results:
            continue
        grid = GRIDS[name.replace("-off", "")]
        rates = [results[name][s][0] / results[name][s][1] for s in grid if s in results[name]]
        grid = [s for s in grid if s in results[name]]
        wrong = sum(results[name][s][2] for s in grid)
        hp = half_point(grid, rates)
        print("\n%s: 50 %% point %s; wrong-callsign spots %d" %
              (name, "not reached" if hp is None else "%.2f dB" % hp, wrong))
        stacked = name.startswith("stack")
        if stacked:
            shares = [results[name][s][3] / (STACK_FRAMES * results[name][s][1]) for s in grid]
            fp = half_point(grid, shares)
            print("  frames found: 50 %% point %s (of %d frames a recording)" %
                  ("not reached" if fp is None else "%.2f dB" % fp, STACK_FRAMES))
        for i, (s, r) in enumerate(zip(grid, rates)):
            print("  %6.1f dB  %5.1f %%  %s%s" % (s, 100 * r, "#" * int(round(40 * r)),
                  "   frames %5.1f %%" % (100 * shares[i]) if stacked else ""))
    blind_fp = sum(len(b) for b, _ in noise)
    deep_fp = sum(len(d) for _, d in noise)
    print("\nNoise alone: %d blocks of 45 s (%.2f h): %d false spot(s) with default options, "
          "%d with 10 known callsigns" % (len(noise), len(noise) * 45 / 3600, blind_fp, deep_fp))
    for b, d in noise:
        for s in b + d:
            print("  false spot: %s %s%s" % (s["proto"], s["call"], " *" if s["deep"] else ""))


if __name__ == "__main__":
    main()
