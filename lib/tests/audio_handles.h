// Handles of the audio tests that free themselves: a kva_audio and a
// transmit sequence, with a helper that loads one steady carrier.
#pragma once

#include "kavel.h"

struct Audio {
    kva_audio *a = kvl_audio_create();
    ~Audio() { kvl_audio_destroy(a); }
};

struct Tx {
    kvtx_state *tx = kvl_tx_create();
    ~Tx() { kvl_tx_destroy(tx); }
    // One steady carrier of `seconds` at `rate`.
    bool carrier(double seconds, int rate = 48000) {
        kvl_tx_settings s;
        kvl_tx_settings_default(&s);
        s.sample_rate = rate;
        kvl_tx_step st{};
        st.kind = KVL_TX_CARRIER;
        st.duration_s = seconds;
        return kvl_tx_start(tx, &s, &st, 1) == 0;
    }
};
