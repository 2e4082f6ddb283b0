/**
 * @file kavel.h
 * @brief libkavel: decode, detect, encode and transmit very slow on-off-keyed
 *        beacons (OPERA Op05, KAVEL S, KAVEL L) from a host application.
 *
 * One header, valid C (C99 and later) and C++. Every function has C linkage.
 *
 * Families of calls:
 * - decoder (`kvl_create` ... `kvl_encode`): decode blocks of mono audio, test
 *   for a keyed carrier, manage the known-callsign list, encode frames;
 * - transmitter (`kvl_tx_*`): render a sequence of frames, steady carriers
 *   and pauses into shaped audio samples;
 * - audio (`kvl_audio_*`): sound-card capture into a ring of recent audio and
 *   scheduled playback of a transmit sequence. Every build exports them; in
 *   a build without sound-card support `kvl_audio_available` returns 0, the
 *   device count is 0, and every start or push fails with the text "no
 *   sound-card support in this build (built without PortAudio)".
 *
 * Conventions for every call:
 * - Failures return -1 (or null) and, where a handle exists, leave a short
 *   English text readable with `kvl_last_error`, `kvl_tx_last_error` or
 *   `kvl_audio_last_error`. The library never prints and never ends the process.
 * - Records passed in belong to the caller; the library copies what it keeps.
 *   Handles are created and destroyed by the host.
 * - A handle is used by one thread at a time, except where a call states
 *   which threads may share it; different handles may be used on different
 *   threads at once. Locks are taken only around the library's FFTW planning
 *   and its sound-system calls, never in an audio callback or in rendering.
 * - Times are in seconds, frequencies in Hz, SNR in dB in 2500 Hz. The library
 *   decodes the Op05 chip clock only: one chip lasts 0.128 s.
 *
 * Binary interface version 5: the field order and C types of every record
 * below are fixed for this version; check `kvl_api_version()` at run time.
 */
#ifndef KAVEL_H
#define KAVEL_H

#if defined(__GNUC__) || defined(__clang__)
#define KVL_EXPORT __attribute__((visibility("default")))
#else
#define KVL_EXPORT
#endif

/* KVL_API_VERSION (binary interface) and KVL_VERSION (version text), made by the build. */
#include "kavel_version.h"

/** Protocol bits, as used by `kvl_settings.protocols`, `kvl_spot.protocol` and the encoders. */
#define KVL_PROTO_OPERA 1
#define KVL_PROTO_KAVEL_S 2
#define KVL_PROTO_KAVEL_L 4

/** Kinds of a transmit step (`kvl_tx_step.kind`). */
#define KVL_TX_FRAME 1
#define KVL_TX_CARRIER 2
#define KVL_TX_PAUSE 3

/** Device numbers for `kvl_audio_start_input` / `kvl_audio_start_output`. */
#define KVL_AUDIO_DEFAULT (-1) /**< the default device of the sound system */
#define KVL_AUDIO_NONE (-2)    /**< no device: the host pushes samples with `kvl_audio_push` */

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Records and handles                                                       */
/* ------------------------------------------------------------------------ */

/**
 * Decode settings. Owned by the host: fill with `kvl_settings_default`, then
 * change what is needed.
 */
typedef struct kvl_settings {
    int protocols;    /**< protocol set, 1 OPERA | 2 KAVEL S | 4 KAVEL L (default 7); only the low three bits count */
    double freq_hz;   /**< expected carrier frequency (default 1500) */
    double tol_hz;    /**< half-width of the frequency search (default 200) */
    double spread_hz; /**< spread mode: chip energy summed over this width; 0 (default) = clean carrier; negative counts as 0 */
    int deep_search;  /**< non-zero (default): run the deep search when a known list is set */
    int known_only;   /**< non-zero: report only callsigns of the known list (default 0) */
    double end_min_s; /**< lowest accepted frame END, seconds from the first sample of the block (default -1e9) */
    double end_max_s; /**< highest accepted frame END; negative = no upper bound (default -1) */
} kvl_settings;

/** One decoded beacon. Arrays of them are supplied by the host. */
typedef struct kvl_spot {
    char call[8];      /**< callsign, NUL-terminated */
    char locator[8];   /**< Maidenhead locator, NUL-terminated; empty unless protocol is KAVEL L */
    int protocol;      /**< 1 OPERA, 2 KAVEL S, 4 KAVEL L */
    int deep;          /**< 1 when found by the deep search with known callsigns, else 0 */
    double dt_s;       /**< frame start, seconds from the first sample of the block */
    double end_s;      /**< frame end: dt_s + kvl_frame_chips(protocol) * 0.128 */
    double df_hz;      /**< carrier frequency */
    double snr_db;     /**< signal-to-noise ratio, dB in 2500 Hz */
    double drift_hz_s; /**< frequency drift, Hz per second */
} kvl_spot;

/** One keyed carrier found by `kvl_keyed`. */
typedef struct kvl_hit {
    double freq_hz; /**< carrier frequency */
    double z;       /**< detection score, robust standard deviations above the median */
} kvl_hit;

/** Decoder handle: known-callsign list, conversion buffer and error text. Opaque. */
typedef struct kvl_decoder kvl_decoder;

/** Transmitter settings. Fill with `kvl_tx_settings_default`, then change what is needed. */
typedef struct kvl_tx_settings {
    int sample_rate; /**< output rate, 8000 ... 384000 Hz (default 48000) */
    double tone_hz;  /**< audio tone, above 0 and below 0.45 * sample_rate (default 1500) */
    double level;    /**< peak amplitude, above 0 and at most 1 (default 0.5) */
    double ramp_s;   /**< raised-cosine keying edge, 0 ... 0.05 s (default 0.005) */
} kvl_tx_settings;

/** One step of a transmit sequence; an array of them is the sequence. */
typedef struct kvl_tx_step {
    int kind;          /**< KVL_TX_FRAME, KVL_TX_CARRIER or KVL_TX_PAUSE */
    int protocol;      /**< frame steps: 1 OPERA, 2 KAVEL S, 4 KAVEL L */
    char call[16];     /**< frame steps: callsign (at most 15 characters count) */
    char locator[8];   /**< KAVEL L frames: Maidenhead locator (at most 7 characters count) */
    double duration_s; /**< carrier and pause steps: 0.05 ... 3600 s */
    int hold;          /**< pause steps: non-zero keeps tx_on set during the pause */
} kvl_tx_step;

/** Progress of a transmit sequence, filled by `kvl_tx_status`. */
typedef struct kvl_tx_progress {
    int step;         /**< index of the current step; -1 when nothing plays */
    int kind;         /**< kind of the current step; 0 when nothing plays */
    int chip;         /**< chip within a frame step; -1 in carriers, pauses and the final ramp */
    int chip_count;   /**< chips of the current step (239 or 321 for frames, else 0) */
    double elapsed_s; /**< samples rendered so far / sample_rate */
    double total_s;   /**< whole sequence including the final ramp / sample_rate */
    int tx_on;        /**< 1 while the step being rendered keys the transmitter (the host's PTT);
                           rendering runs ahead of the converter: see `kvl_audio_output_started` */
    int done;         /**< 1 when nothing is (any longer) to be rendered */
} kvl_tx_progress;

/** Transmitter handle: an accepted sequence and its rendering state. Opaque. */
typedef struct kvtx_state kvtx_state;

/** One sound device, filled by `kvl_audio_device_info`. */
typedef struct kvl_audio_device {
    char name[128];             /**< device name, NUL-terminated, truncated to 127 characters */
    char host_api[32];          /**< host audio API of the device, truncated to 31 characters */
    int max_input_channels;
    int max_output_channels;
    double default_sample_rate; /**< Hz */
    int is_default_input;       /**< 1 for the default input device */
    int is_default_output;      /**< 1 for the default output device */
} kvl_audio_device;

/** Capture levels and counters, filled by `kvl_audio_input_stats`. */
typedef struct kvl_audio_stats {
    double peak_dbfs;       /**< peak of the last 100 ms block; -120 without capture */
    double rms_dbfs;        /**< RMS of the last 100 ms block; -120 without capture */
    double captured_s;      /**< seconds written into the ring since capture started */
    double input_latency_s; /**< input latency of the stream (0 in push mode) */
    int overflows;          /**< input overflows reported by the sound system; input it
                                 dropped enters the ring as silence, so older samples
                                 keep their times */
    int sample_rate;        /**< rate of the ring, Hz; 0 without capture */
} kvl_audio_stats;

/** Audio handle: capture ring and playback stream. Opaque. */
typedef struct kva_audio kva_audio;

/* ------------------------------------------------------------------------ */
/* Decoder family. Constant queries and kvl_encode may be called from any    */
/* thread at any time. Decodes on different handles, and kvl_keyed calls,    */
/* may run on several threads at once; a handle is used by one thread at a   */
/* time. The library serialises its own FFTW planning with an internal lock. */
/* FFTW's planner is shared by the whole process: a host that itself creates */
/* or destroys FFTW plans on other threads while a decode or kvl_keyed runs  */
/* must first make the planner thread-safe (fftw_make_planner_thread_safe()  */
/* from libfftw3_threads, once, before starting such threads) or keep its    */
/* planning apart from those calls. Executing plans needs no care.           */
/* ------------------------------------------------------------------------ */

/** @return the binary interface version of the library (5). Compare with KVL_API_VERSION. */
KVL_EXPORT int kvl_api_version(void);

/** @return the version text of the library ("1.6.1"), a static string. */
KVL_EXPORT const char *kvl_version(void);

/** Fills `*s` with the default decode settings. A null `s` is ignored. */
KVL_EXPORT void kvl_settings_default(kvl_settings *s);

/**
 * Creates a decoder handle with an empty known list.
 * @return the handle, owned by the host (release with `kvl_destroy`), or null
 *         when memory is exhausted.
 */
KVL_EXPORT kvl_decoder *kvl_create(void);

/** Releases the handle and its buffers. A null handle is ignored. */
KVL_EXPORT void kvl_destroy(kvl_decoder *h);

/**
 * Replaces the known-callsign list of the handle.
 *
 * `list` is a text of callsigns separated by commas, semicolons or white
 * space; only the first 15 characters of a token count. Tokens that cannot be
 * encoded as an OPERA callsign are skipped without a message. Null or "" clears
 * the list. The text is copied; the host keeps ownership.
 * @return the number of callsigns now in the list; -1 for a null handle, or
 *         when more than 256 are given ("too many known callsigns (max 256)";
 *         the first 256 stay in the list).
 */
KVL_EXPORT int kvl_set_known(kvl_decoder *h, const char *list);

/** @return the chips of a frame of `protocol`: 239 for 1 and 2, 321 for 4, 0 for anything else. */
KVL_EXPORT int kvl_frame_chips(int protocol);

/** @return "OPERA 05", "KAVEL S" or "KAVEL L" for 1, 2, 4; "" for anything else (never null). */
KVL_EXPORT const char *kvl_proto_name(int protocol);

/** @return the chip length of the decoded sub-mode, 0.128 s. */
KVL_EXPORT double kvl_chip_seconds(void);

/**
 * Decodes one block of mono audio (Op05 only). Only frames whose end
 * (`kvl_spot.end_s`) lies within the settings' `end_min_s` ... `end_max_s`
 * window are reported.
 *
 * @param samples      `count` 32-bit float samples at `sample_rate`; read only.
 * @param s            decode settings; read only.
 * @param spots        array of `max_spots` records written on success; may be
 *                     null when `max_spots` is 0.
 * A NaN or infinite sample is decoded as zero; after such a call
 * `kvl_last_error` holds the note "N non-finite samples treated as zero".
 * When more spots were found than the call can return (more than 64, or more
 * than `max_spots`), the note "N spots not returned" (or "1 spot not
 * returned") gives how many were left out: beyond 64 the weakest (by SNR),
 * beyond `max_spots` the latest frames.
 * In general the text after a successful call is "" or notes separated by "; ".
 *
 * @return the number of spots written (0 ... max_spots, at most 64 per call,
 *         sorted by frame start), or -1 with one of the texts "invalid
 *         argument", "no protocol selected", "out of memory", "known_only needs
 *         a list of known callsigns (kvl_set_known)", "block too short or
 *         invalid for decoding". A non-finite `freq_hz` or `tol_hz` is an
 *         "invalid argument". On failure `spots` is left unchanged.
 *
 * The handle keeps a conversion buffer that grows to the largest block seen
 * and is reused by later calls.
 */
KVL_EXPORT int kvl_decode(kvl_decoder *h, const float *samples, int count, int sample_rate,
                          const kvl_settings *s, kvl_spot *spots, int max_spots);

/**
 * As `kvl_decode`, restricted to frames that ended in the last `recent_s`
 * seconds of the block (for a host that decodes the newest samples of a
 * capture ring at regular intervals). The host's settings are not changed.
 * A null `s`, `sample_rate` <= 0 or `recent_s` <= 0 gives -1 "invalid argument".
 */
KVL_EXPORT int kvl_decode_recent(kvl_decoder *h, const float *samples, int count,
                                 int sample_rate, const kvl_settings *s, double recent_s,
                                 kvl_spot *spots, int max_spots);

/**
 * @return the text of the handle's last error ("" after a successful call),
 *         or "no decoder" for a null handle. The pointer stays valid while the
 *         handle lives; the next call on the handle may change the text.
 */
KVL_EXPORT const char *kvl_last_error(const kvl_decoder *h);

/**
 * Tells whether a keyed carrier is present near `s->freq_hz` in the last
 * `window_s` seconds of the block. Needs no handle.
 *
 * Scans at least +-300 Hz around the expected frequency for on-off keying and
 * reports the hits that lie within `tol_hz` + 5 Hz of it, best first.
 * @param window_s   seconds examined, at least 3.0 (10 is a good choice)
 * @param threshold  detection threshold in robust standard deviations (e.g. 6)
 * @return hits written (0 ... max_hits); 0 also when the block is too short to
 *         tell; -1 for invalid arguments (null pointers, max_hits < 1,
 *         sample_rate < 4000, window_s < 3) or exhausted memory.
 */
KVL_EXPORT int kvl_keyed(const float *samples, int count, int sample_rate,
                         const kvl_settings *s, double window_s, double threshold,
                         kvl_hit *hits, int max_hits);

/**
 * Encodes one frame into its chip pattern: one byte per chip, 1 = carrier on,
 * 0 = off, chip 0 first. `locator` is used by KAVEL L (4) only and must then be
 * a 4- or 6-character Maidenhead locator.
 * @return the number of chips written (239 or 321), or -1 for an unknown
 *         protocol, null `call` or `chips`, `max_chips` too small, or a callsign
 *         or locator that cannot be encoded.
 */
KVL_EXPORT int kvl_encode(int protocol, const char *call, const char *locator,
                          unsigned char *chips, int max_chips);

/* ------------------------------------------------------------------------ */
/* Transmitter family. kvl_tx_render may run on an audio callback thread     */
/* while the host calls kvl_tx_stop, kvl_tx_set_level and kvl_tx_status from */
/* its own thread; kvl_tx_start and kvl_tx_destroy must not run while        */
/* anything renders from the handle.                                         */
/* ------------------------------------------------------------------------ */

/** Fills `*s` with the default transmitter settings. A null `s` is ignored. */
KVL_EXPORT void kvl_tx_settings_default(kvl_tx_settings *s);

/** @return a new transmitter handle (not started, renders silence), or null when memory is exhausted. */
KVL_EXPORT kvtx_state *kvl_tx_create(void);

/** Releases the handle. A null handle is ignored. No stream may be rendering from it. */
KVL_EXPORT void kvl_tx_destroy(kvtx_state *tx);

/**
 * Accepts a new sequence of `step_count` steps (at most 64), replacing any
 * previous one, and encodes its frames. Settings and steps are copied.
 * @return 0, or -1 with a text for `kvl_tx_last_error`: "empty sequence",
 *         "too many steps (max 64)", "sample rate out of range (8000-384000
 *         Hz)", "tone frequency out of range", "level out of range (0 < level
 *         <= 1)", "ramp out of range (0-50 ms)", "unknown protocol in a frame
 *         step", "cannot encode CALL LOCATOR" (for instance "cannot encode
 *         K1ABC " for a KAVEL L frame without a locator), "carrier or pause
 *         duration out of range (0.05-3600 s)", "unknown step kind", "out of
 *         memory", or "sequence too long for the sample rate" when the whole
 *         sequence would pass 2^31 - 1 samples (about 12 hours at 48000 Hz,
 *         78 minutes at 384000 Hz: split such a sequence into several). After
 *         a failure the handle renders silence.
 */
KVL_EXPORT int kvl_tx_start(kvtx_state *tx, const kvl_tx_settings *s,
                            const kvl_tx_step *steps, int step_count);

/**
 * Renders the next `n` samples of the sequence into `out` (mono floats at the
 * accepted sample rate). Allocates nothing; fit for an audio callback.
 * @return the samples rendered before the end of the sequence; the rest of
 *         `out` is zero-filled. 0 without touching `out` for a null handle or
 *         buffer or n < 1.
 */
KVL_EXPORT int kvl_tx_render(kvtx_state *tx, float *out, int n);

/** Requests a stop: the output fades out over one ramp, then the sequence is done. Null is ignored. */
KVL_EXPORT void kvl_tx_stop(kvtx_state *tx);

/** Changes the peak level (0 < level <= 1) smoothly, with a 10 ms time constant. @return 0, or -1. */
KVL_EXPORT int kvl_tx_set_level(kvtx_state *tx, double level);

/** Fills `*p` with the progress of the sequence. A null `p` is ignored; a null handle reports done. */
KVL_EXPORT void kvl_tx_status(const kvtx_state *tx, kvl_tx_progress *p);

/** @return the text of the last failed `kvl_tx_start` ("" otherwise), or "no transmitter" for a null handle. */
KVL_EXPORT const char *kvl_tx_last_error(const kvtx_state *tx);

/* ------------------------------------------------------------------------ */
/* Audio family (builds with sound-card support). Capture and playback       */
/* callbacks run on the sound system's threads; every call below runs on    */
/* the caller's thread. kvl_audio_last and kvl_audio_input_stats may run     */
/* while capture goes on; start, stop and destroy calls must not run at the  */
/* same time as other calls on the same handle.                              */
/* ------------------------------------------------------------------------ */

/** @return 1 when sound-card support is present in this build, else 0. */
KVL_EXPORT int kvl_audio_available(void);

/** @return the number of sound devices; 0 when the sound system cannot be initialised. */
KVL_EXPORT int kvl_audio_device_count(void);

/** Fills `*info` for device `index` (0 ... count - 1). @return 0, or -1. */
KVL_EXPORT int kvl_audio_device_info(int index, kvl_audio_device *info);

/** @return a new audio handle (no capture, no playback), or null when memory is exhausted. */
KVL_EXPORT kva_audio *kvl_audio_create(void);

/** Stops playback and capture and releases the handle. A null handle is ignored. */
KVL_EXPORT void kvl_audio_destroy(kva_audio *a);

/**
 * Starts capture from `device` (a device number, KVL_AUDIO_DEFAULT, or
 * KVL_AUDIO_NONE for samples pushed by the host) at `sample_rate` (<= 0: the
 * device's default) into a ring of `ring_seconds` (<= 0: 60 s) at about
 * 11-12 kHz. A running capture is stopped first. @return 0, or -1 with a text.
 */
KVL_EXPORT int kvl_audio_start_input(kva_audio *a, int device, int sample_rate,
                                     double ring_seconds);

/** Stops capture and releases the ring. */
KVL_EXPORT void kvl_audio_stop_input(kva_audio *a);

/**
 * Feeds `frames` interleaved frames of `channels` (1 ... 16) floats into a
 * capture started with KVL_AUDIO_NONE. A NaN or infinite sample enters as
 * zero (device capture does the same); the levels ignore it, and while no
 * error is to be told `kvl_audio_last_error` reads "N non-finite samples
 * replaced by zero", N counted since the capture started. @return frames
 * accepted, or -1.
 */
KVL_EXPORT int kvl_audio_push(kva_audio *a, const float *samples, int frames, int channels);

/**
 * Copies the newest `n` samples of the ring (oldest first) into `out`.
 * Read them at the ring rate (`kvl_audio_stats.sample_rate`). May run while
 * capture goes on; the copy is always one unbroken run of the newest samples.
 * @return samples copied: fewer while the ring is filling, and fewer when a
 *         request close to the ring length meets samples that the capture
 *         overwrote during the copy (those oldest ones are left out); 0
 *         without capture.
 */
KVL_EXPORT int kvl_audio_last(kva_audio *a, float *out, int n);

/** Fills `*s` with the capture levels and counters. A null `s` is ignored. */
KVL_EXPORT void kvl_audio_input_stats(kva_audio *a, kvl_audio_stats *s);

/**
 * @return the text of the handle's last error (without one, the note of
 *         non-finite samples replaced in the capture, of input the sound
 *         system dropped ("0.064 s of input lost in 1 gap, filled with
 *         silence") and of playback it dropped ("0.043 s of the sequence
 *         skipped in 2 gaps, to keep its schedule"), or ""), or "no audio"
 *         for a null handle. The library prints nothing: while it calls the
 *         sound system, ALSA's and JACK's message handlers are silenced.
 */
KVL_EXPORT const char *kvl_audio_last_error(kva_audio *a);

/** As `kvl_audio_start_output_at` with start time 0 (at once). */
KVL_EXPORT int kvl_audio_start_output(kva_audio *a, int device, kvtx_state *tx);

/**
 * Plays the sequence accepted by `tx` on output `device` (a device number or
 * KVL_AUDIO_DEFAULT) so that its first sample reaches the converter at
 * `start_time` (UTC seconds since 1970-01-01; <= 0 means at once). The host
 * keeps `tx` alive and does not restart it until `kvl_audio_stop_output`.
 * A running playback is closed first. @return 0, or -1 with a text.
 */
KVL_EXPORT int kvl_audio_start_output_at(kva_audio *a, int device, kvtx_state *tx,
                                         double start_time);

/** Stops and closes the output stream. The transmitter handle is not touched. */
KVL_EXPORT void kvl_audio_stop_output(kva_audio *a);

/** @return 1 while the output stream is active (it ends by itself after the sequence), else 0. */
KVL_EXPORT int kvl_audio_output_active(kva_audio *a);

/**
 * @return the UTC time at which the sequence's first sample reaches the
 *         converter, or 0.0 before the callback has placed the start.
 *
 * Keying a transmitter: `kvl_tx_status` reports `tx_on` = 1 from the moment
 * the stream opens, since rendering (and so the progress) runs ahead of the
 * converter by the output latency, and seconds ahead for a scheduled start.
 * A host keys its PTT when this value is non-zero and the wall clock (UTC)
 * has reached it (less the transmitter's own keying delay), follows `tx_on`
 * from then on, and releases the PTT when `tx_on` turns 0 or
 * `kvl_audio_output_active` returns 0 (the stream ends after its last buffer
 * has played). The example host kaveltx does so.
 */
KVL_EXPORT double kvl_audio_output_started(kva_audio *a);

/** @return the output latency reported by the stream, seconds (0.0 before a stream is open). */
KVL_EXPORT double kvl_audio_output_latency(kva_audio *a);

#ifdef __cplusplus
}
#endif

#endif /* KAVEL_H */
