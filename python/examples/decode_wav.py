#!/usr/bin/env python3
"""Decodes a 16-bit PCM WAV recording with the kavel package and prints its
spots: start, frequency, SNR, mode, callsign and locator.

    python3 decode_wav.py out/example.wav [KNOWN_CALLSIGNS...]
"""
import sys
import wave

import numpy as np

import kavel


def read_wav(path):
    """Mono float samples and the rate of a 16-bit PCM WAV file (the first channel)."""
    with wave.open(path) as w:
        if w.getsampwidth() != 2:
            raise SystemExit(f"{path}: only 16-bit PCM is read here")
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        x = x.reshape(-1, w.getnchannels())[:, 0] / 32768.0
        return x, w.getframerate()


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    x, rate = read_wav(argv[1])
    with kavel.Decoder(known=argv[2:]) as d:
        try:
            spots = d.decode(x, rate)
        except kavel.KavelError as e:
            print(f"decode_wav: {e}", file=sys.stderr)
            return 1
    for s in spots:
        print(f"{s.dt_s:6.1f} s  {s.df_hz:7.1f} Hz  {s.snr_db:+5.1f} dB  {s.mode:8s}  "
              f"{s.call} {s.locator}".rstrip())
    if not spots:
        print("no spot found")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
