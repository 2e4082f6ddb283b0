#!/usr/bin/env python3
"""Crowded-band scenes: the share of weak beacons decoded among other signals.

Each scene is rendered by kavelsim (75 s, 12000 Hz, Op05) from a seed and
decoded by kaveld with default options. Every target beacon is also rendered
alone, with the same noise seed, place and level, and decoded: the figure of a
scene is the share of targets decoded among the others next to the share
decoded alone. A spot whose callsign is not one of the scene's beacons is a
false spot.

Scenes:
  carrier  one OPERA beacon at -22 dB and one steady carrier at -5 .. +10 dB
           (in 2500 Hz), 8 .. 120 Hz away
  strong   a beacon at -22 dB and a stronger one (-14 .. -10 dB), any
           protocols, 6 .. 90 Hz away, overlapping in time
  eight    8 beacons of all protocols at -23 .. -13 dB anywhere in
           1500 +/- 190 Hz, overlapping in time (every one is a target)
  impulse  the eight beacons of 'eight' (same seeds) plus two steady carriers
           (-5 .. +10 dB) and impulsive noise: bursts of 1 .. 20 ms, 10 .. 35 dB
           above the noise, two a second

Usage: scripts/crowded.py [--bin DIR] [--count N] [--jobs N] [--scenes LIST]
                          [--seed S] [--args 'KAVELD OPTIONS'] [--verbose]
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
from sensitivity import parse_spots, random_call, random_locator  # noqa: E402

CHIP = 0.128
SECONDS = 75.0
FRAME = {"opera": 239 * CHIP, "kvs": 239 * CHIP, "kvl": 321 * CHIP}
PROTO_NAME = {"opera": "OPERA", "kvs": "KAVEL S", "kvl": "KAVEL L"}  # first words of the spot
SCENES = ("carrier", "strong", "eight", "impulse")


def distinct_calls(rng, n):
    calls = []
    while len(calls) < n:
        c = random_call(rng)
        if c not in calls:
            calls.append(c)
    return calls


def beacon_spec(proto, call, rng, start, freq, snr):
    ident = "kvl:%s:%s" % (call, random_locator(rng)) if proto == "kvl" else "%s:%s" % (proto, call)
    return "%s@%.3f@%.3f@%.2f" % (ident, start, freq, snr)


def random_start(rng, proto):
    return rng.uniform(0.5, SECONDS - FRAME[proto] - 0.5)


def overlapping_start(rng, proto, other_start, other_proto):
    """A start whose frame overlaps the other frame by at least a quarter of the shorter."""
    lo = max(0.5, other_start - 0.75 * min(FRAME[proto], FRAME[other_proto]))
    hi = min(SECONDS - FRAME[proto] - 0.5, other_start + FRAME[other_proto] -
             0.25 * min(FRAME[proto], FRAME[other_proto]))
    return rng.uniform(lo, max(lo, hi))


def make_scene(scene, seed):
    """Returns (kavelsim arguments, target beacon specs, all beacon calls with protocols)."""
    rng = random.Random(seed * 7919 + SCENES.index(scene if scene != "impulse" else "eight"))
    args, targets, beacons = [], [], []
    if scene == "carrier":
        call = random_call(rng)
        freq = 1500 + rng.uniform(-100, 100)
        spec = beacon_spec("opera", call, rng, random_start(rng, "opera"), freq, -22)
        cf = freq + rng.choice((-1, 1)) * rng.uniform(8, 120)
        args = ["-b", spec, "-C", "%.3f@%.2f" % (cf, rng.uniform(-5, 10))]
        targets = [spec]
        beacons = [("opera", call)]
    elif scene == "strong":
        calls = distinct_calls(rng, 2)
        pw, ps = rng.choice(list(FRAME)), rng.choice(list(FRAME))
        fw = 1500 + rng.uniform(-100, 100)
        tw = random_start(rng, pw)
        weak = beacon_spec(pw, calls[0], rng, tw, fw, -22)
        fs = fw + rng.choice((-1, 1)) * rng.uniform(6, 90)
        strong = beacon_spec(ps, calls[1], rng, overlapping_start(rng, ps, tw, pw), fs,
                             rng.uniform(-14, -10))
        args = ["-b", weak, "-b", strong]
        targets = [weak]
        beacons = [(pw, calls[0]), (ps, calls[1])]
    else:
        calls = distinct_calls(rng, 8)
        protos = ["opera", "opera", "opera", "kvs", "kvs", "kvs", "kvl", "kvl"]
        rng.shuffle(protos)
        # Overlapping in time: every frame covers the middle of the recording.
        for p, c in zip(protos, calls):
            lo = max(0.5, SECONDS / 2 - FRAME[p] + 2)
            hi = min(SECONDS - FRAME[p] - 0.5, SECONDS / 2 - 2)
            spec = beacon_spec(p, c, rng, rng.uniform(lo, hi), 1500 + rng.uniform(-190, 190),
                               rng.uniform(-23, -13))
            args += ["-b", spec]
            targets.append(spec)
            beacons.append((p, c))
        if scene == "impulse":
            extra = random.Random(seed * 7919 + 99)
            for _ in range(2):
                args += ["-C", "%.3f@%.2f" % (1500 + extra.uniform(-190, 190), extra.uniform(-5, 10))]
            args += ["-I", "10~35@2@1~20"]
    return args, targets, beacons


def target_key(spec):
    ident = spec.split("@")[0].split(":")
    return ident[0], ident[1]


def decoded(spots, proto, call):
    return any(s["call"] == call and s["proto"].startswith(PROTO_NAME[proto]) for s in spots)


def render_decode(bindir, tmp, name, sim_args, seed, kaveld_args):
    path = os.path.join(tmp, name + ".wav")
    subprocess.run([os.path.join(bindir, "kavelsim"), "-n", "%g" % SECONDS, "-s", str(seed)] +
                   sim_args + [path], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    r = subprocess.run([os.path.join(bindir, "kaveld"), "-T", "000000"] + kaveld_args + [path],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    os.unlink(path)
    return parse_spots(r.stdout)


def scene_task(task):
    """One recording of a scene: (scene, seed, [target decoded], false spots, spot lines)."""
    bindir, tmp, scene, seed, kargs = task
    args, targets, beacons = make_scene(scene, seed)
    spots = render_decode(bindir, tmp, "%s-%d" % (scene, seed), args, seed, kargs)
    names = {c for _, c in beacons}
    hits = [decoded(spots, *target_key(t)) for t in targets]
    false = [s for s in spots if s["call"] not in names]
    return scene, seed, hits, false


def alone_task(task):
    """One target beacon alone in the same noise: (scene, seed, index, decoded)."""
    bindir, tmp, scene, seed, index, kargs = task
    _, targets, _ = make_scene(scene, seed)
    spec = targets[index]
    spots = render_decode(bindir, tmp, "%s-%d-alone%d" % (scene, seed, index), ["-b", spec], seed,
                          kargs)
    return scene, seed, index, decoded(spots, *target_key(spec))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "bin"))
    ap.add_argument("--count", type=int, default=30, help="recordings per scene")
    ap.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    ap.add_argument("--scenes", default=",".join(SCENES))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--args", default="", help="extra kaveld options, one shell-quoted string")
    ap.add_argument("--verbose", action="store_true", help="list every missed target")
    a = ap.parse_args()
    for prog in ("kavelsim", "kaveld"):
        if not os.access(os.path.join(a.bin, prog), os.X_OK):
            sys.exit("crowded.py: no %s in %s (use --bin)" % (prog, a.bin))
    scenes = [s for s in a.scenes.split(",") if s]
    for s in scenes:
        if s not in SCENES:
            sys.exit("crowded.py: unknown scene '%s' (%s)" % (s, ", ".join(SCENES)))
    kargs = shlex.split(a.args)
    seeds = [a.seed * 100000 + i for i in range(a.count)]

    tmp = tempfile.mkdtemp(prefix="kavel-crowded-")
    try:
        tasks = [(a.bin, tmp, s, sd, kargs) for s in scenes for sd in seeds]
        # 'impulse' has the beacons of 'eight': their alone runs are the same.
        alone_scenes = sorted({"eight" if s == "impulse" else s for s in scenes})
        atasks = []
        for s in alone_scenes:
            for sd in seeds:
                for i in range(len(make_scene(s, sd)[1])):
                    atasks.append((a.bin, tmp, s, sd, i, kargs))
        with mp.Pool(a.jobs) as pool:
            scene_out = list(pool.imap_unordered(scene_task, tasks))
            alone_out = list(pool.imap_unordered(alone_task, atasks))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    alone = {(s, sd, i): ok for s, sd, i, ok in alone_out}
    print("Crowded-band scenes: %d recordings of %g s a scene, kaveld %s" %
          (a.count, SECONDS, " ".join(kargs) or "(default options)"))
    print("%-8s %8s %9s %9s %8s %6s" % ("scene", "targets", "decoded", "alone", "of alone", "false"))
    for s in scenes:
        src = "eight" if s == "impulse" else s
        rows = [r for r in scene_out if r[0] == s]
        n = sum(len(r[2]) for r in rows)
        got = sum(sum(r[2]) for r in rows)
        alone_ok = sum(alone[(src, r[1], i)] for r in rows for i in range(len(r[2])))
        false = sum(len(r[3]) for r in rows)
        share = 100.0 * got / n if n else 0.0
        ashare = 100.0 * alone_ok / n if n else 0.0
        ratio = 100.0 * got / alone_ok if alone_ok else 0.0
        print("%-8s %8d %8.1f%% %8.1f%% %7.1f%% %6d" % (s, n, share, ashare, ratio, false))
        for r in sorted(rows, key=lambda r: r[1]):
            for f in r[3]:
                print("  false spot (seed %d): %s %s" % (r[1], f["proto"], f["call"]))
            if a.verbose:
                targets = make_scene(s, r[1])[1]
                for i, ok in enumerate(r[2]):
                    if not ok:
                        print("  missed (seed %d%s): %s" %
                              (r[1], ", also alone" if not alone[(src, r[1], i)] else "", targets[i]))


if __name__ == "__main__":
    main()
