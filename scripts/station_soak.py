#!/usr/bin/env python3
"""Soak benchmark of kavelstation: hours of generated audio through its stream input.

kavelsim writes a few different 10-minute recordings (12000 Hz, 16-bit mono),
each with eight beacons (OPERA, KAVEL S, KAVEL L) at known times, carriers and
callsigns, at an SNR that decodes every time. The script feeds them one after
the other into `kavelstation` on standard input, as fast as the station takes
them (so faster than real time), for the requested number of hours, and
samples the station's resident memory while it runs. At the end of the stream
the station stops by itself; the script then reads the spot database with
`kavelstation spots` and checks that every beacon of the input is there once,
at its time, and nothing else.

Prints: audio hours, wall time and speed against real time, resident memory
after the first hour and at the end, its peak (VmHWM), the spots expected,
found, missing, stored twice and unexpected.

Usage: scripts/station_soak.py [--bin DIR] [--hours H] [--segments N] [--keep]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SEG_S = 600
RATE = 12000
START = 1797811200  # 2026-12-21T00:00:00Z
CALLS = ["K1ABC", "W1AW", "G4XYZ", "DL1ABC", "F5XYZ", "JA1ABC", "VK2XYZ", "W9ABC",
         "PA3ABC", "OH2XYZ", "EA4ABC", "ZL1XYZ"]
PROTOS = ["opera", "kvs", "kvl"]
LOCS = ["FN42", "IO91", "JO22", "JN48"]


def segment_beacons(k):
    """The eight beacons of segment k: (protocol, call, locator, start s, freq Hz)."""
    out = []
    for j in range(8):
        proto = PROTOS[(j + k) % 3]
        call = CALLS[(3 * k + j) % len(CALLS)]
        loc = LOCS[(k + j) % len(LOCS)] if proto == "kvl" else ""
        out.append((proto, call, loc, 10 + 70 * j, 1320 + 45 * j))
    return out


def make_segment(sim, k, path):
    args = [sim, "-n", str(SEG_S), "-s", str(k + 1)]
    for proto, call, loc, t, f in segment_beacons(k):
        ident = f"{proto}:{call}" + (f":{loc}" if loc else "")
        args += ["-b", f"{ident}@{t}@{f}@-16"]
    wav = path + ".wav"
    subprocess.run(args + [wav], check=True, stdout=subprocess.DEVNULL)
    data = open(wav, "rb").read()
    os.unlink(wav)
    at = data.find(b"data")
    raw = data[at + 8:]
    if len(raw) != SEG_S * RATE * 2:
        sys.exit(f"station_soak: segment {k}: {len(raw)} bytes of samples, expected {SEG_S * RATE * 2}")
    open(path, "wb").write(raw)


def rss_kib(pid):
    vals = {}
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith(("VmRSS:", "VmHWM:")):
                vals[line.split(":")[0]] = int(line.split()[1])
    except OSError:
        pass
    return vals.get("VmRSS", 0), vals.get("VmHWM", 0)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default="build/bin", help="directory of kavelstation and kavelsim")
    ap.add_argument("--hours", type=float, default=24.0)
    ap.add_argument("--segments", type=int, default=6, help="different 10-minute recordings")
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    a = ap.parse_args()
    station = os.path.join(a.bin, "kavelstation")
    sim = os.path.join(a.bin, "kavelsim")
    n_seg = max(1, int(round(a.hours * 3600 / SEG_S)))
    work = tempfile.mkdtemp(prefix="kavel-soak-")
    try:
        segs = []
        for k in range(a.segments):
            p = os.path.join(work, f"seg{k}.raw")
            make_segment(sim, k, p)
            segs.append(open(p, "rb").read())
        db = os.path.join(work, "soak.db")
        conf = os.path.join(work, "soak.conf")
        open(conf, "w").write(
            "[station]\ncallsign = K9XYZ\nlocator = EN52\ndatabase = " + db + "\n"
            "[receive]\ninput = stdin\nstream_format = s16\nstream_rate = 12000\n"
            "stream_start = 2026-12-21T00:00:00Z\nprotocols = all\nsubmodes = Op05\n"
            "freq = 1500\ntol = 200\ncycle = 15\n")
        log = open(os.path.join(work, "station.log"), "w")
        t0 = time.time()
        proc = subprocess.Popen([station, "-c", conf], stdin=subprocess.PIPE, stderr=log)
        written = [0]

        def feed():
            try:
                for i in range(n_seg):
                    proc.stdin.write(segs[i % len(segs)])
                    written[0] += SEG_S
                proc.stdin.close()
            except BrokenPipeError:
                pass

        th = threading.Thread(target=feed)
        th.start()
        samples = []  # (audio seconds written, rss KiB)
        while proc.poll() is None:
            rss, hwm = rss_kib(proc.pid)
            if rss:
                samples.append((written[0], rss, hwm))
            time.sleep(2.0)
        th.join()
        wall = time.time() - t0
        rc = proc.returncode
        log.close()
        if rc != 0:
            sys.exit(f"station_soak: kavelstation exited {rc}; see {work}/station.log")

        out = subprocess.run([station, "spots", "-d", db, "--format", "csv"], check=True,
                             capture_output=True, text=True).stdout.splitlines()[1:]
        found = {}
        for row in out:
            f = row.split(",")
            found.setdefault(f[10], []).append((float(f[2]), f[8], f[11]))
        expected = missing = twice = 0
        matched = 0
        for i in range(n_seg):
            for proto, call, loc, t, _f in segment_beacons(i % len(segs)):
                expected += 1
                when = START + i * SEG_S + t
                hits = [x for x in found.get(call, []) if abs(x[0] - when) < 1.0]
                if not hits:
                    missing += 1
                elif len(hits) > 1:
                    twice += 1
                matched += len(hits)
        total = sum(len(v) for v in found.values())
        # The reference: after the first hour (or the first quarter of a shorter run).
        hour = [s for s in samples if s[0] >= min(3600, n_seg * SEG_S / 4)]
        first = hour[0][1] if hour else samples[0][1]
        last = samples[-1][1]
        peak = max(s[2] for s in samples)
        hours = n_seg * SEG_S / 3600.0
        print(f"audio {hours:.1f} h in {wall:.0f} s wall: {hours * 3600 / wall:.0f}x real time")
        print(f"resident memory: {first / 1024:.1f} MiB after the first hour, "
              f"{last / 1024:.1f} MiB at the end, peak {peak / 1024:.1f} MiB "
              f"(growth {100.0 * (last - first) / first:+.1f} %)")
        print(f"spots: {expected} expected, {total} stored, {missing} missing, {twice} stored twice, "
              f"{total - matched} unexpected")
        ok = missing == 0 and twice == 0 and total == matched and last <= first * 1.10
        print("station_soak: " + ("PASS" if ok else "FAIL"))
        return 0 if ok else 1
    finally:
        if a.keep:
            print(f"station_soak: kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
