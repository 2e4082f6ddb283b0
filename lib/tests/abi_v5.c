/* Record layouts of binary interface version 5 as hosts compiled against it
 * see them. Compiled with every build: a change to a field's type, order or
 * alignment stops the build here instead of breaking hosts at run time. */
#include <stddef.h>

#include "kavel.h"

#define PIN(rec, field, off) _Static_assert(offsetof(rec, field) == (off), #rec "." #field " moved")
#define SIZE(rec, n) _Static_assert(sizeof(rec) == (n), "size of " #rec " changed")

_Static_assert(KVL_API_VERSION == 5, "this table pins binary interface version 5");
_Static_assert(KVL_TX_FRAME == 1 && KVL_TX_CARRIER == 2 && KVL_TX_PAUSE == 3, "step kinds");
_Static_assert(KVL_AUDIO_DEFAULT == -1 && KVL_AUDIO_NONE == -2, "device numbers");

#if (defined(__x86_64__) || defined(__aarch64__)) && !defined(__ILP32__)
/* LP64 with 4-byte int and 8-byte aligned double. */
SIZE(kvl_settings, 56);
PIN(kvl_settings, protocols, 0);
PIN(kvl_settings, freq_hz, 8);
PIN(kvl_settings, tol_hz, 16);
PIN(kvl_settings, spread_hz, 24);
PIN(kvl_settings, deep_search, 32);
PIN(kvl_settings, known_only, 36);
PIN(kvl_settings, end_min_s, 40);
PIN(kvl_settings, end_max_s, 48);

SIZE(kvl_spot, 64);
PIN(kvl_spot, call, 0);
PIN(kvl_spot, locator, 8);
PIN(kvl_spot, protocol, 16);
PIN(kvl_spot, deep, 20);
PIN(kvl_spot, dt_s, 24);
PIN(kvl_spot, end_s, 32);
PIN(kvl_spot, df_hz, 40);
PIN(kvl_spot, snr_db, 48);
PIN(kvl_spot, drift_hz_s, 56);

SIZE(kvl_hit, 16);
PIN(kvl_hit, freq_hz, 0);
PIN(kvl_hit, z, 8);

SIZE(kvl_tx_settings, 32);
PIN(kvl_tx_settings, sample_rate, 0);
PIN(kvl_tx_settings, tone_hz, 8);
PIN(kvl_tx_settings, level, 16);
PIN(kvl_tx_settings, ramp_s, 24);

SIZE(kvl_tx_step, 48);
PIN(kvl_tx_step, kind, 0);
PIN(kvl_tx_step, protocol, 4);
PIN(kvl_tx_step, call, 8);
PIN(kvl_tx_step, locator, 24);
PIN(kvl_tx_step, duration_s, 32);
PIN(kvl_tx_step, hold, 40);

SIZE(kvl_tx_progress, 40);
PIN(kvl_tx_progress, step, 0);
PIN(kvl_tx_progress, kind, 4);
PIN(kvl_tx_progress, chip, 8);
PIN(kvl_tx_progress, chip_count, 12);
PIN(kvl_tx_progress, elapsed_s, 16);
PIN(kvl_tx_progress, total_s, 24);
PIN(kvl_tx_progress, tx_on, 32);
PIN(kvl_tx_progress, done, 36);

SIZE(kvl_audio_device, 184);
PIN(kvl_audio_device, name, 0);
PIN(kvl_audio_device, host_api, 128);
PIN(kvl_audio_device, max_input_channels, 160);
PIN(kvl_audio_device, max_output_channels, 164);
PIN(kvl_audio_device, default_sample_rate, 168);
PIN(kvl_audio_device, is_default_input, 176);
PIN(kvl_audio_device, is_default_output, 180);

SIZE(kvl_audio_stats, 40);
PIN(kvl_audio_stats, peak_dbfs, 0);
PIN(kvl_audio_stats, rms_dbfs, 8);
PIN(kvl_audio_stats, captured_s, 16);
PIN(kvl_audio_stats, input_latency_s, 24);
PIN(kvl_audio_stats, overflows, 32);
PIN(kvl_audio_stats, sample_rate, 36);
#else
#error "record layouts of interface version 5 are pinned for x86-64 and AArch64 only; add this platform's table"
#endif

/* Array fields keep their lengths on every platform. */
_Static_assert(sizeof(((kvl_spot *)0)->call) == 8 && sizeof(((kvl_spot *)0)->locator) == 8, "spot texts");
_Static_assert(sizeof(((kvl_tx_step *)0)->call) == 16 && sizeof(((kvl_tx_step *)0)->locator) == 8, "step texts");
_Static_assert(sizeof(((kvl_audio_device *)0)->name) == 128 && sizeof(((kvl_audio_device *)0)->host_api) == 32, "device texts");

/* An object library needs one external definition. */
int kavel_abi_v5_pinned(void) { return KVL_API_VERSION; }
