// Transmit side of the station: a thread that waits for each slot of the
// beacon schedule, has the library render the beacon's frame and start it
// with kvl_audio_start_output_at, and keys the transmitter only while the
// sequence actually plays (from the time kvl_audio_output_started reports
// until its last sample), unkeying at its end, at once on a stop or an
// error. Its own handles: the receive side never touches them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavel.h"
#include "station/kvconf.h"
#include "station/kvptt.h"
#include "station/kvrx.h"

struct kvbeacon {
    // Set by the station.
    int device = KVL_AUDIO_DEFAULT;  // output device number

    // Shared with the thread (under `lock`).
    std::mutex lock;
    std::shared_ptr<const kvconf> cfg;   // replaced on a reload
    bool reload = false;
    std::vector<kvrx_own> own;           // recent transmissions (newest last)
    double next_slot = 0.0;              // 0 = none
    std::string next_text;
    std::string state = "off";
    std::string failure;                 // why the thread gave up ('' while fine)

    std::atomic<bool> stop{false};
    std::atomic<int> ptt_on{0};

    kvptt ptt;       // the thread's, after start
    kva_audio *audio = nullptr;
    kvtx_state *tx = nullptr;
    std::thread thread;
};

// Opens the keying device and the transmit handles and starts the thread.
// Returns 0, or -1 with *why (nothing runs then).
int kvbeacon_start(kvbeacon *b, std::shared_ptr<const kvconf> cfg, int device, std::string *why);
// Hands a newly read configuration to the thread; it takes it between
// transmissions (reopening the keying device when its settings changed).
void kvbeacon_reload(kvbeacon *b, std::shared_ptr<const kvconf> cfg);
// Stops at once: a playing frame fades out, the transmitter is unkeyed, the
// thread ends and the handles are released. Harmless when not started.
void kvbeacon_stop(kvbeacon *b);
// Unkeys from a signal handler after a fault.
void kvbeacon_emergency_off(kvbeacon *b);
