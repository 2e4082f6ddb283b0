"""Loading libkavel and the C records of its binary interface (version 5)."""

from __future__ import annotations

import ctypes
import ctypes.util
import os

SONAME = "libkavel.so.5"
API_VERSION = 5


class KavelError(Exception):
    """A failed library call; the message is the library's own text."""


class SettingsC(ctypes.Structure):
    _fields_ = [("protocols", ctypes.c_int), ("freq_hz", ctypes.c_double),
                ("tol_hz", ctypes.c_double), ("spread_hz", ctypes.c_double),
                ("deep_search", ctypes.c_int), ("known_only", ctypes.c_int),
                ("end_min_s", ctypes.c_double), ("end_max_s", ctypes.c_double)]


class SpotC(ctypes.Structure):
    _fields_ = [("call", ctypes.c_char * 8), ("locator", ctypes.c_char * 8),
                ("protocol", ctypes.c_int), ("deep", ctypes.c_int), ("dt_s", ctypes.c_double),
                ("end_s", ctypes.c_double), ("df_hz", ctypes.c_double),
                ("snr_db", ctypes.c_double), ("drift_hz_s", ctypes.c_double)]


class HitC(ctypes.Structure):
    _fields_ = [("freq_hz", ctypes.c_double), ("z", ctypes.c_double)]


class TxSettingsC(ctypes.Structure):
    _fields_ = [("sample_rate", ctypes.c_int), ("tone_hz", ctypes.c_double),
                ("level", ctypes.c_double), ("ramp_s", ctypes.c_double)]


class TxStepC(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("protocol", ctypes.c_int),
                ("call", ctypes.c_char * 16), ("locator", ctypes.c_char * 8),
                ("duration_s", ctypes.c_double), ("hold", ctypes.c_int)]


class TxProgressC(ctypes.Structure):
    _fields_ = [("step", ctypes.c_int), ("kind", ctypes.c_int), ("chip", ctypes.c_int),
                ("chip_count", ctypes.c_int), ("elapsed_s", ctypes.c_double),
                ("total_s", ctypes.c_double), ("tx_on", ctypes.c_int), ("done", ctypes.c_int)]


class DeviceC(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char * 128), ("host_api", ctypes.c_char * 32),
                ("max_input_channels", ctypes.c_int), ("max_output_channels", ctypes.c_int),
                ("default_sample_rate", ctypes.c_double), ("is_default_input", ctypes.c_int),
                ("is_default_output", ctypes.c_int)]


_P = ctypes.c_void_p
_I = ctypes.c_int
_D = ctypes.c_double
_S = ctypes.c_char_p
_FP = ctypes.POINTER(ctypes.c_float)

# name: (result, argument types)
_SIGNATURES = {
    "kvl_api_version": (_I, []),
    "kvl_version": (_S, []),
    "kvl_settings_default": (None, [ctypes.POINTER(SettingsC)]),
    "kvl_create": (_P, []),
    "kvl_destroy": (None, [_P]),
    "kvl_set_known": (_I, [_P, _S]),
    "kvl_frame_chips": (_I, [_I]),
    "kvl_proto_name": (_S, [_I]),
    "kvl_chip_seconds": (_D, []),
    "kvl_decode": (_I, [_P, _FP, _I, _I, ctypes.POINTER(SettingsC), ctypes.POINTER(SpotC), _I]),
    "kvl_decode_recent": (_I, [_P, _FP, _I, _I, ctypes.POINTER(SettingsC), _D,
                               ctypes.POINTER(SpotC), _I]),
    "kvl_last_error": (_S, [_P]),
    "kvl_keyed": (_I, [_FP, _I, _I, ctypes.POINTER(SettingsC), _D, _D, ctypes.POINTER(HitC),
                       _I]),
    "kvl_encode": (_I, [_I, _S, _S, ctypes.POINTER(ctypes.c_ubyte), _I]),
    "kvl_tx_settings_default": (None, [ctypes.POINTER(TxSettingsC)]),
    "kvl_tx_create": (_P, []),
    "kvl_tx_destroy": (None, [_P]),
    "kvl_tx_start": (_I, [_P, ctypes.POINTER(TxSettingsC), ctypes.POINTER(TxStepC), _I]),
    "kvl_tx_render": (_I, [_P, _FP, _I]),
    "kvl_tx_stop": (None, [_P]),
    "kvl_tx_set_level": (_I, [_P, _D]),
    "kvl_tx_status": (None, [_P, ctypes.POINTER(TxProgressC)]),
    "kvl_tx_last_error": (_S, [_P]),
    "kvl_audio_available": (_I, []),
    "kvl_audio_device_count": (_I, []),
    "kvl_audio_device_info": (_I, [_I, ctypes.POINTER(DeviceC)]),
}


def _candidates():
    """Where the library may be, in order: KAVEL_LIBRARY, the install prefix
    this package was installed into, then the system's loader path."""
    env = os.environ.get("KAVEL_LIBRARY")
    if env:
        yield env
        return
    try:
        from . import _install  # written by `cmake --install`
        yield os.path.normpath(os.path.join(os.path.dirname(__file__), _install.LIBRARY))
    except ImportError:
        pass
    yield SONAME
    found = ctypes.util.find_library("kavel")
    if found:
        yield found


_lib = None


def library() -> ctypes.CDLL:
    """The loaded library with its signatures set; KavelError when it is not found."""
    global _lib
    if _lib is not None:
        return _lib
    tried = []
    for path in _candidates():
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            tried.append(f"{path}: {e}")
            continue
        for name, (res, args) in _SIGNATURES.items():
            fn = getattr(lib, name)
            fn.restype = res
            fn.argtypes = args
        if lib.kvl_api_version() != API_VERSION:
            tried.append(f"{path}: binary interface {lib.kvl_api_version()}, "
                         f"this package needs {API_VERSION}")
            continue
        _lib = lib
        return lib
    raise KavelError("cannot load libkavel (set KAVEL_LIBRARY to its path): " + "; ".join(tried))
