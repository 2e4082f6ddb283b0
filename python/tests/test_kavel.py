"""Tests of the kavel Python package against the installed libkavel: decoding
rendered frames in seeded noise, the keyed test, encoding, rendering,
refusals as exceptions with the library's texts, decoders on threads, the
README's example and the example script on the demo recording."""

import os
import re
import subprocess
import sys
import threading
import wave
from pathlib import Path

import numpy as np
import pytest

import kavel

FS = 12000
ROOT = Path(__file__).resolve().parents[2]


def recording(beacons, seconds, seed, rate=FS):
    """Unit-variance noise (seeded) with frames at (protocol, call, locator,
    start, freq, snr in 2500 Hz) rendered by the library's transmitter."""
    rng = np.random.default_rng(seed)
    x = rng.normal(0.0, 1.0, int(seconds * rate)).astype(np.float32)
    for protocol, call, loc, start, freq, snr in beacons:
        level = np.sqrt(4 * 10 ** (snr / 10) * 2500 / (rate / 2))
        y = kavel.render([kavel.pause(start), kavel.frame(protocol, call, loc)], rate, freq, level)
        n = min(len(x), len(y))
        x[:n] += y[:n]
    return x


@pytest.fixture(scope="module")
def three_beacons():
    return recording([(kavel.OPERA, "K1ABC", "", 3.0, 1450, -15),
                      (kavel.KAVEL_S, "DL1ABC", "", 8.0, 1530, -15),
                      (kavel.KAVEL_L, "G4XYZ", "IO91WM", 1.0, 1610, -14)], 45.0, seed=7)


def test_library_and_constants():
    assert kavel.api_version() == 5
    assert re.fullmatch(r"\d+\.\d+\.\d+", kavel.version())
    assert [kavel.frame_chips(p) for p in (1, 2, 4, 3)] == [239, 239, 321, 0]
    assert kavel.proto_name(kavel.KAVEL_L) == "KAVEL L"
    assert kavel.chip_seconds() == pytest.approx(0.128)
    assert kavel.Settings.default() == kavel.Settings()


def test_decode_gives_spots_as_dataclasses(three_beacons):
    with kavel.Decoder() as d:
        spots = d.decode(three_beacons, FS)
    got = {(s.protocol, s.call, s.locator) for s in spots}
    assert got == {(1, "K1ABC", ""), (2, "DL1ABC", ""), (4, "G4XYZ", "IO91WM")}, spots
    by_call = {s.call: s for s in spots}
    assert by_call["K1ABC"].dt_s == pytest.approx(3.0, abs=0.1)
    assert by_call["G4XYZ"].df_hz == pytest.approx(1610, abs=1.0)
    assert by_call["G4XYZ"].end_s == pytest.approx(by_call["G4XYZ"].dt_s + 321 * 0.128)
    assert by_call["DL1ABC"].mode == "KAVEL S"
    assert [s.dt_s for s in spots] == sorted(s.dt_s for s in spots)


def test_decode_settings_and_overrides(three_beacons):
    d = kavel.Decoder()
    only_l = d.decode(three_beacons, FS, protocols=kavel.KAVEL_L)
    assert [s.call for s in only_l] == ["G4XYZ"]
    narrow = d.decode(three_beacons, FS, kavel.Settings(freq_hz=1450, tol_hz=30))
    assert [s.call for s in narrow] == ["K1ABC"]
    # Frames that ended in the last 5 s of a block cut at 36 s: the OPERA frame (ends 33.6 s).
    recent = d.decode(three_beacons[: 36 * FS], FS, recent_s=5.0)
    assert [s.call for s in recent] == ["K1ABC"]


def test_known_list():
    x = recording([(kavel.OPERA, "W1AW", "", 2.0, 1500, -15)], 36.0, seed=3)
    d = kavel.Decoder(known=["K1ABC", "G4XYZ"])
    assert d.decode(x, FS, tol_hz=20, known_only=True) == []
    assert d.set_known("W1AW, K1ABC") == 2
    assert [s.call for s in d.decode(x, FS, tol_hz=20, known_only=True)] == ["W1AW"]
    assert d.set_known(None) == 0
    with pytest.raises(kavel.KavelError, match="known_only needs"):
        d.decode(x, FS, known_only=True)


@pytest.mark.parametrize("kwargs, text", [
    ({"protocols": 0}, "no protocol selected"),
    ({"known_only": True}, "known_only needs a list of known callsigns (kvl_set_known)"),
    ({"freq_hz": float("nan")}, "invalid argument"),
])
def test_decode_errors_carry_the_library_text(kwargs, text):
    d = kavel.Decoder()
    with pytest.raises(kavel.KavelError) as e:
        d.decode(np.zeros(40000, np.float32), FS, **kwargs)
    assert str(e.value) == text


def test_decode_refuses_bad_arrays_and_closed_handles():
    d = kavel.Decoder()
    with pytest.raises(ValueError):
        d.decode(np.zeros((2, 1000)), FS)
    with pytest.raises(kavel.KavelError, match="block too short"):
        d.decode(np.zeros(100), FS)
    d.close()
    d.close()
    with pytest.raises(kavel.KavelError, match="closed"):
        d.decode(np.zeros(100), FS)


def test_non_finite_samples_become_a_note():
    x = recording([(kavel.OPERA, "K1ABC", "", 2.0, 1500, -15)], 36.0, seed=5)
    x[1000] = np.nan
    x[2000] = np.inf
    d = kavel.Decoder()
    assert [s.call for s in d.decode(x, FS)] == ["K1ABC"]
    assert d.notes == "2 non-finite samples treated as zero"


def test_keyed_finds_the_carrier():
    x = recording([(kavel.OPERA, "K1ABC", "", 0.5, 1520, -3)], 25.0, seed=9)
    hits = kavel.keyed(x, FS, freq_hz=1500, tol_hz=50, window_s=10.0)
    assert hits and hits[0].freq_hz == pytest.approx(1520, abs=4)
    assert hits[0].z > 6
    assert kavel.keyed(np.random.default_rng(1).normal(size=25 * FS), FS) == []
    with pytest.raises(kavel.KavelError):
        kavel.keyed(x, FS, window_s=1.0)


def test_encode():
    chips = kavel.encode(kavel.KAVEL_L, "G4XYZ", "IO91WM")
    assert chips.dtype == np.uint8 and chips.shape == (321,)
    assert chips[0] == 1
    assert np.all(chips[1::2] + chips[2::2] == 1)  # each pair holds one ON chip
    assert kavel.encode(kavel.OPERA, "K1ABC").shape == (239,)
    assert not np.array_equal(kavel.encode(2, "K1ABC"), kavel.encode(2, "K1ABD"))
    for args in [(kavel.KAVEL_L, "G4XYZ"), (kavel.KAVEL_L, "G4XYZ", "ZZ99"), (2, "!!"), (3, "K1ABC")]:
        with pytest.raises(kavel.KavelError, match="cannot encode"):
            kavel.encode(*args)


def test_render_a_sequence():
    x = kavel.render([kavel.frame(kavel.KAVEL_S, "DL1ABC"), kavel.pause(1.0),
                      kavel.carrier(0.5)], sample_rate=8000, tone_hz=1000, level=0.25)
    assert x.dtype == np.float32
    assert len(x) == pytest.approx((239 * 0.128 + 1.5) * 8000, abs=100)
    assert np.max(np.abs(x)) == pytest.approx(0.25, abs=1e-3)
    # The carrier at the end is a steady 1000 Hz tone.
    tail = x[-3000:-1000]
    spectrum = np.abs(np.fft.rfft(tail))
    assert np.argmax(spectrum) * 8000 / len(tail) == pytest.approx(1000, abs=5)


def test_transmitter_progress_and_refusals():
    with kavel.Transmitter() as tx:
        tx.start([kavel.carrier(1.0)], sample_rate=8000)
        p = tx.status()
        assert p.tx_on and not p.done and p.total_s == pytest.approx(1.0, abs=0.01)
        assert tx.render(4000).shape == (4000,)
        tx.stop()
        tx.render(8000)
        assert tx.status().done
        for steps, rate, text in [
            ([], 8000, "empty sequence"),
            ([kavel.carrier(1.0)], 1000, "sample rate out of range (8000-384000 Hz)"),
            ([kavel.frame(kavel.KAVEL_L, "K1ABC")], 8000, "cannot encode K1ABC "),
            ([kavel.carrier(3600.0)] * 64, 384000, "sequence too long for the sample rate"),
        ]:
            with pytest.raises(kavel.KavelError) as e:
                tx.start(steps, sample_rate=rate)
            assert str(e.value) == text
        with pytest.raises(kavel.KavelError):
            tx.set_level(2.0)


def test_devices():
    devs = kavel.devices()
    assert isinstance(kavel.audio_available(), bool)
    for d in devs:
        assert isinstance(d, kavel.Device) and d.name
    if not kavel.audio_available():
        assert devs == []


def test_decoders_on_threads_match_one_after_the_other():
    blocks = [recording([(kavel.OPERA, c, "", 2.0 + i, 1400 + 50 * i, -15)], 36.0, seed=20 + i)
              for i, c in enumerate(["K1ABC", "W1AW", "G4XYZ", "PA3XYZ"])]
    want = [kavel.Decoder().decode(b, FS) for b in blocks]
    got = [None] * len(blocks)

    def work(i):
        got[i] = kavel.Decoder().decode(blocks[i], FS)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(blocks))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == want
    assert [s[0].call for s in got] == ["K1ABC", "W1AW", "G4XYZ", "PA3XYZ"]


def write_wav(path, x, rate):
    pcm = np.clip(np.round(x * 32767), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def test_readme_example(tmp_path):
    """The five-line example of the README decodes a WAV read with `wave`."""
    text = (ROOT / "README.md").read_text()
    m = re.search(r"<!-- python example -->\s*```python\n(.*?)```", text, re.S)
    assert m, "README has no marked Python example"
    code = m.group(1)
    assert len(code.strip().splitlines()) <= 5
    wav = tmp_path / "example.wav"
    x = recording([(kavel.KAVEL_S, "DL1ABC", "", 2.0, 1530, -12)], 36.0, seed=4)
    write_wav(wav, x / 8, FS)
    out = subprocess.run([sys.executable, "-c", code.replace("out/example.wav", str(wav))],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert "DL1ABC" in out.stdout


def test_example_script_decodes_the_demo_recording(tmp_path):
    """python/examples/decode_wav.py on the recording that scripts/demo.sh makes."""
    kavelsim = Path(os.environ.get("KAVEL_BIN_DIR", ROOT / "build" / "bin")) / "kavelsim"
    if not kavelsim.exists():
        pytest.skip("kavelsim not built")
    wav = tmp_path / "example.wav"
    subprocess.run([str(kavelsim), "-r", "12000", "-n", "75", "-s", "7",
                    "-b", "opera:K1ABC@4.2@1450@-20", "-b", "kvs:DL1ABC@20.7@1530@-19",
                    "-b", "kvl:G4XYZ:IO91WM@30.1@1610@-18", str(wav)], check=True,
                   capture_output=True, timeout=120)
    out = subprocess.run([sys.executable, str(ROOT / "python" / "examples" / "decode_wav.py"),
                          str(wav)], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    for want in ["OPERA 05  K1ABC", "KAVEL S   DL1ABC", "KAVEL L   G4XYZ IO91WM"]:
        assert want in out.stdout, out.stdout
