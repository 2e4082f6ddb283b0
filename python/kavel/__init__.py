"""kavel: decode, detect, encode and transmit very slow on-off-keyed beacons
(OPERA Op05, KAVEL S, KAVEL L) from Python, over the installed libkavel.

Samples go in and come out as numpy arrays; spots, hits and devices are
dataclasses; a failing call raises KavelError with the library's text.

    import wave, numpy as np, kavel
    with wave.open("out/example.wav") as w:
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2") / 32768.0
        for spot in kavel.Decoder().decode(x, w.getframerate()):
            print(spot)

Calls into the library release the interpreter lock, so decoders on several
threads run side by side (one Decoder per thread).
"""

from __future__ import annotations

import ctypes
from dataclasses import dataclass, replace
from typing import Iterable, List, Optional, Sequence, Union

import numpy as np

from . import _lib
from ._lib import KavelError

__all__ = [
    "KavelError", "OPERA", "KAVEL_S", "KAVEL_L", "Settings", "Spot", "Hit", "Decoder",
    "keyed", "encode", "frame_chips", "proto_name", "chip_seconds", "version",
    "api_version", "Step", "frame", "carrier", "pause", "Transmitter", "render",
    "Device", "devices", "audio_available",
]

OPERA = 1
KAVEL_S = 2
KAVEL_L = 4

_L = _lib.library()


def version() -> str:
    """Version text of the loaded library, e.g. "1.6.1"."""
    return _L.kvl_version().decode()


def api_version() -> int:
    """Binary interface version of the loaded library."""
    return int(_L.kvl_api_version())


def frame_chips(protocol: int) -> int:
    """Chips of a frame: 239 for OPERA and KAVEL S, 321 for KAVEL L, 0 otherwise."""
    return int(_L.kvl_frame_chips(int(protocol)))


def proto_name(protocol: int) -> str:
    """"OPERA 05", "KAVEL S", "KAVEL L", or "" for anything else."""
    return _L.kvl_proto_name(int(protocol)).decode()


def chip_seconds() -> float:
    """Chip length of the decoded sub-mode (0.128 s)."""
    return float(_L.kvl_chip_seconds())


def _mono(samples) -> np.ndarray:
    x = np.ascontiguousarray(samples, dtype=np.float32)
    if x.ndim != 1:
        raise ValueError("samples must be a one-dimensional (mono) array")
    if x.size > 0x7FFFFFFF:
        raise ValueError("block too long")
    return x


def _fptr(x: np.ndarray):
    return x.ctypes.data_as(ctypes.POINTER(ctypes.c_float))


@dataclass
class Settings:
    """Decode settings; the defaults are the library's own."""
    protocols: int = 7
    freq_hz: float = 1500.0
    tol_hz: float = 200.0
    spread_hz: float = 0.0
    deep_search: bool = True
    known_only: bool = False
    end_min_s: float = -1e9
    end_max_s: float = -1.0

    @classmethod
    def default(cls) -> "Settings":
        s = _lib.SettingsC()
        _L.kvl_settings_default(ctypes.byref(s))
        return cls(s.protocols, s.freq_hz, s.tol_hz, s.spread_hz, bool(s.deep_search),
                   bool(s.known_only), s.end_min_s, s.end_max_s)

    def _c(self) -> "_lib.SettingsC":
        return _lib.SettingsC(int(self.protocols), float(self.freq_hz), float(self.tol_hz),
                              float(self.spread_hz), int(bool(self.deep_search)),
                              int(bool(self.known_only)), float(self.end_min_s),
                              float(self.end_max_s))


@dataclass(frozen=True)
class Spot:
    """One decoded beacon."""
    call: str
    locator: str
    protocol: int
    deep: bool
    dt_s: float
    end_s: float
    df_hz: float
    snr_db: float
    drift_hz_s: float

    @property
    def mode(self) -> str:
        return proto_name(self.protocol)


@dataclass(frozen=True)
class Hit:
    """One keyed carrier found by keyed()."""
    freq_hz: float
    z: float


def _settings(settings: Optional[Settings], overrides) -> Settings:
    s = settings if settings is not None else Settings.default()
    return replace(s, **overrides) if overrides else s


class _Handle:
    """A library handle released by close(), by `with`, or when collected."""

    _what = "handle"

    def __init__(self, create, destroy):
        self._h = create()
        if not self._h:
            raise MemoryError("out of memory")
        self._destroy = destroy

    def close(self) -> None:
        """Releases the handle; closing twice is harmless."""
        if getattr(self, "_h", None):
            self._destroy(self._h)
            self._h = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def _handle(self):
        if not self._h:
            raise KavelError(f"{self._what} closed")
        return self._h


class Decoder(_Handle):
    """A decoder handle with its known-callsign list. Use one per thread."""

    MAX_SPOTS = 64
    _what = "decoder"

    def __init__(self, known: Union[str, Iterable[str], None] = None):
        super().__init__(_L.kvl_create, _L.kvl_destroy)
        self.notes = ""
        if known:
            self.set_known(known)

    def set_known(self, known: Union[str, Iterable[str], None]) -> int:
        """Replaces the known list (a text or an iterable of callsigns); returns its length."""
        if known is not None and not isinstance(known, str):
            known = " ".join(known)
        text = None if known is None else known.replace("\0", " ").encode()
        n = _L.kvl_set_known(self._handle(), text)
        if n < 0:
            raise KavelError(_L.kvl_last_error(self._handle()).decode())
        return int(n)

    def decode(self, samples, sample_rate: int, settings: Optional[Settings] = None,
               recent_s: Optional[float] = None, **overrides) -> List[Spot]:
        """Decodes one block of mono samples; returns its spots sorted by start.

        `overrides` change single settings, e.g. decode(x, 12000, freq_hz=1000).
        With `recent_s`, only frames that ended in the block's last recent_s
        seconds are reported. After the call `notes` holds the library's notes
        (for instance "1 non-finite sample treated as zero").
        """
        x = _mono(samples)
        c = _settings(settings, overrides)._c()
        out = (_lib.SpotC * self.MAX_SPOTS)()
        h = self._handle()
        if recent_s is None:
            n = _L.kvl_decode(h, _fptr(x), x.size, int(sample_rate), ctypes.byref(c), out,
                              self.MAX_SPOTS)
        else:
            n = _L.kvl_decode_recent(h, _fptr(x), x.size, int(sample_rate), ctypes.byref(c),
                                     float(recent_s), out, self.MAX_SPOTS)
        text = _L.kvl_last_error(h).decode()
        if n < 0:
            self.notes = ""
            raise KavelError(text)
        self.notes = text
        return [Spot(o.call.decode(errors="replace"), o.locator.decode(errors="replace"),
                     o.protocol, bool(o.deep), o.dt_s, o.end_s, o.df_hz, o.snr_db, o.drift_hz_s)
                for o in out[:n]]


def keyed(samples, sample_rate: int, settings: Optional[Settings] = None, window_s: float = 10.0,
          threshold: float = 6.0, max_hits: int = 16, **overrides) -> List[Hit]:
    """Keyed carriers near settings.freq_hz in the block's last window_s seconds, best first."""
    x = _mono(samples)
    c = _settings(settings, overrides)._c()
    max_hits = max(1, int(max_hits))
    out = (_lib.HitC * max_hits)()
    n = _L.kvl_keyed(_fptr(x), x.size, int(sample_rate), ctypes.byref(c), float(window_s),
                     float(threshold), out, max_hits)
    if n < 0:
        raise KavelError("invalid argument or out of memory")
    return [Hit(o.freq_hz, o.z) for o in out[:n]]


def encode(protocol: int, call: str, locator: Optional[str] = None) -> np.ndarray:
    """Chip pattern of one frame (uint8, 1 = carrier on), 239 or 321 chips."""
    buf = (ctypes.c_ubyte * 321)()
    loc = None if locator is None else locator.encode()
    n = _L.kvl_encode(int(protocol), call.encode(), loc, buf, 321)
    if n < 0:
        what = f"{proto_name(protocol) or f'protocol {protocol}'} {call!r}"
        if locator is not None:
            what += f" {locator!r}"
        raise KavelError(f"cannot encode {what}")
    return np.frombuffer(bytes(buf[:n]), dtype=np.uint8).copy()


# ---------------------------------------------------------------------------
# Transmitter
# ---------------------------------------------------------------------------

FRAME, CARRIER, PAUSE = 1, 2, 3


@dataclass(frozen=True)
class Step:
    """One step of a transmit sequence; build with frame(), carrier(), pause()."""
    kind: int
    protocol: int = 0
    call: str = ""
    locator: str = ""
    duration_s: float = 0.0
    hold: bool = False


def frame(protocol: int, call: str, locator: str = "") -> Step:
    return Step(FRAME, protocol=protocol, call=call, locator=locator)


def carrier(seconds: float) -> Step:
    return Step(CARRIER, duration_s=seconds)


def pause(seconds: float, hold: bool = False) -> Step:
    return Step(PAUSE, duration_s=seconds, hold=hold)


@dataclass(frozen=True)
class Progress:
    step: int
    kind: int
    chip: int
    chip_count: int
    elapsed_s: float
    total_s: float
    tx_on: bool
    done: bool


class Transmitter(_Handle):
    """A transmitter handle: an accepted sequence, rendered in pieces."""

    _what = "transmitter"

    def __init__(self):
        super().__init__(_L.kvl_tx_create, _L.kvl_tx_destroy)
        self.sample_rate = 0

    def start(self, steps: Sequence[Step], sample_rate: int = 48000, tone_hz: float = 1500.0,
              level: float = 0.5, ramp_s: float = 0.005) -> None:
        """Accepts a new sequence (at most 64 steps); raises KavelError when it is refused."""
        s = _lib.TxSettingsC(int(sample_rate), float(tone_hz), float(level), float(ramp_s))
        arr = (_lib.TxStepC * max(1, len(steps)))()
        for i, st in enumerate(steps):
            c = arr[i]
            c.kind = int(st.kind)
            c.protocol = int(st.protocol)
            c.call = st.call.encode()[:15]
            c.locator = st.locator.encode()[:7]
            c.duration_s = float(st.duration_s)
            c.hold = int(bool(st.hold))
        if _L.kvl_tx_start(self._handle(), ctypes.byref(s), arr, len(steps)) != 0:
            self.sample_rate = 0
            raise KavelError(_L.kvl_tx_last_error(self._handle()).decode())
        self.sample_rate = int(sample_rate)

    def render(self, n: int) -> np.ndarray:
        """The next n samples (float32); zeros after the end of the sequence."""
        out = np.zeros(max(0, int(n)), dtype=np.float32)
        if out.size:
            _L.kvl_tx_render(self._handle(), _fptr(out), out.size)
        return out

    def stop(self) -> None:
        """Fades out over one ramp; the sequence is then done."""
        _L.kvl_tx_stop(self._handle())

    def set_level(self, level: float) -> None:
        if _L.kvl_tx_set_level(self._handle(), float(level)) != 0:
            raise KavelError("level out of range (0 < level <= 1)")

    def status(self) -> Progress:
        p = _lib.TxProgressC()
        _L.kvl_tx_status(self._handle(), ctypes.byref(p))
        return Progress(p.step, p.kind, p.chip, p.chip_count, p.elapsed_s, p.total_s,
                        bool(p.tx_on), bool(p.done))


def render(steps: Sequence[Step], sample_rate: int = 48000, tone_hz: float = 1500.0,
           level: float = 0.5, ramp_s: float = 0.005) -> np.ndarray:
    """The whole transmit sequence as float32 samples at sample_rate."""
    with Transmitter() as tx:
        tx.start(steps, sample_rate, tone_hz, level, ramp_s)
        total = int(round(tx.status().total_s * sample_rate))
        return tx.render(total)


# ---------------------------------------------------------------------------
# Sound devices
# ---------------------------------------------------------------------------

@dataclass(frozen=True)
class Device:
    index: int
    name: str
    host_api: str
    max_input_channels: int
    max_output_channels: int
    default_sample_rate: float
    is_default_input: bool
    is_default_output: bool


def audio_available() -> bool:
    """True when the library was built with sound-card support."""
    return bool(_L.kvl_audio_available())


def devices() -> List[Device]:
    """The sound devices the library sees (empty without sound-card support or a sound system)."""
    out = []
    for i in range(int(_L.kvl_audio_device_count())):
        d = _lib.DeviceC()
        if _L.kvl_audio_device_info(i, ctypes.byref(d)) == 0:
            out.append(Device(i, d.name.decode(errors="replace"),
                              d.host_api.decode(errors="replace"), d.max_input_channels,
                              d.max_output_channels, d.default_sample_rate,
                              bool(d.is_default_input), bool(d.is_default_output)))
    return out
