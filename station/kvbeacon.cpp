// The beacon thread: slots, rendering, playback and keying.
#include "station/kvbeacon.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "station/kvlog.h"
#include "station/kvsched.h"

namespace {

constexpr double PREPARE_S = 2.0;  // output stream opened this long before a slot
constexpr double POLL_S = 0.005;   // keying follows the playback at this pace

// "2026-12-21T00:01:02.345Z".
std::string utc_text(double t) {
    const double whole = std::floor(t);
    time_t s = (time_t)whole;
    struct tm tm;
    gmtime_r(&s, &tm);
    char buf[40], out[48];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    // The fraction is cut, not rounded: 59.9996 s prints as 59.999, since rounding up would need a
    // carry into the seconds text already formatted.
    const unsigned ms = (unsigned)std::clamp((t - whole) * 1000.0, 0.0, 999.0) % 1000u;
    std::snprintf(out, sizeof out, "%.20s.%03uZ", buf, ms);
    return out;
}

std::string beacon_text(const kvconf_beacon &b) {
    std::string p = b.protocol == KVL_PROTO_OPERA ? "OPERA" : b.protocol == KVL_PROTO_KAVEL_S ? "KAVEL S" : "KAVEL L";
    std::string t = p + " " + kvconf_submode_name(b.mode) + " " + b.callsign;
    if (b.protocol == KVL_PROTO_KAVEL_L) t += " " + b.locator;
    return t;
}

// Decides whether a reload must reopen the keying device. Fields left out, such as ptt_tail_s,
// need no reopening, because transmit reads them from the configuration it is given.
bool same_keying(const kvconf &a, const kvconf &b) {
    return a.ptt == b.ptt && a.rig_model == b.rig_model && a.rig_port == b.rig_port &&
           a.rig_speed == b.rig_speed && a.serial == b.serial;
}

// Writes the three fields under one lock, so a reader holding it sees values that belong together.
// The mutex is not recursive: callers must not hold it already.
void set_state(kvbeacon *b, const char *state, double next, const std::string &text) {
    std::lock_guard<std::mutex> g(b->lock);
    b->state = state;
    b->next_slot = next;
    b->next_text = text;
}

// Acts on changes alone: a request that matches ptt_on returns before touching the device, so
// repeated unkeying on the way out costs nothing.
void key(kvbeacon *b, bool on) {
    if (b->ptt_on == (on ? 1 : 0)) return;
    if (kvptt_set(&b->ptt, on) != 0) {
        kvlog("ptt: %s", b->ptt.error.c_str());
        if (on) return;  // stays off
    }
    b->ptt_on = on ? 1 : 0;
    kvlog("ptt %s", on ? "on" : "off");
}

// One transmission of beacon `bc` at `slot`. Returns false when the station
// should stop transmitting (a fault that will not go away by itself).
bool transmit(kvbeacon *b, const kvconf &c, const kvconf_beacon &bc, double slot) {
    kvl_tx_settings s;
    kvl_tx_settings_default(&s);
    s.sample_rate = c.tx_rate;
    s.tone_hz = bc.audio_hz;
    s.level = bc.level;
    kvl_tx_step step;
    std::memset(&step, 0, sizeof step);
    step.kind = KVL_TX_FRAME;
    step.protocol = bc.protocol;
    std::snprintf(step.call, sizeof step.call, "%s", bc.callsign.c_str());
    std::snprintf(step.locator, sizeof step.locator, "%s", bc.locator.c_str());
    if (kvl_tx_start(b->tx, &s, &step, 1) != 0) {
        kvlog("beacon %s: %s", beacon_text(bc).c_str(), kvl_tx_last_error(b->tx));
        return false;
    }
    if (kvl_audio_start_output_at(b->audio, b->device, b->tx, slot) != 0) {
        kvlog("beacon %s: %s", beacon_text(bc).c_str(), kvl_audio_last_error(b->audio));
        return true;  // the device may come back at the next slot
    }
    set_state(b, "waiting", slot, beacon_text(bc));
    kvl_tx_progress p;
    kvl_tx_status(b->tx, &p);
    // Read once before playback; both the unkeying time and the entry in own are computed from it.
    const double total = p.total_s;
    double started = 0.0;
    bool aired = false;
    for (;;) {
        const double now = kvsched_now();
        if (b->stop) {
            kvl_tx_stop(b->tx);  // fades out within the ramp
            key(b, false);
            // Gives the fade up to 40 polls of 5 ms, 0.2 s in all, then goes on even if the output
            // is still active.
            for (int i = 0; i < 40 && kvl_audio_output_active(b->audio); i++) kvsched_sleep(POLL_S);
            break;
        }
        if (started <= 0.0) {
            started = kvl_audio_output_started(b->audio);
            // Without this limit, a stream that stays active but never reports a start would hold
            // the thread here past later slots.
            if (started <= 0.0 && now > slot + 5.0) {
                kvlog("beacon %s: playback did not start", beacon_text(bc).c_str());
                break;
            }
        }
        const bool active = kvl_audio_output_active(b->audio) != 0;
        // Keying follows the reported start, not the slot, so a late stream is keyed late too. The
        // aired flag lets this block run once per transmission.
        if (started > 0.0 && !aired && now >= started) {
            aired = true;
            key(b, true);
            set_state(b, "on air", slot, beacon_text(bc));
            kvlog("on air: %s at %s (slot %s, %+.3f s)", beacon_text(bc).c_str(),
                  utc_text(started).c_str(), utc_text(slot).c_str(), started - slot);
            // set_state has released the lock by now, so it can be taken again. The list keeps the
            // newest 16 entries, dropping from the front.
            std::lock_guard<std::mutex> g(b->lock);
            b->own.push_back({bc.callsign, bc.protocol, started, started + total});
            if (b->own.size() > 16) b->own.erase(b->own.begin());
        }
        // With a start at 100.0, a total of 30 s and a tail of 0.1 s, the loop ends at the first
        // poll from 130.1 on.
        if (aired && now >= started + total + c.ptt_tail_s) break;  // the last sample has left
        if (!active) {
            kvl_tx_status(b->tx, &p);
            if (!p.done) {
                kvlog("beacon %s: playback ended early", beacon_text(bc).c_str());
                break;
            }
            // Done rendering: the last samples are in the converter's buffers.
            if (!aired || now >= started + total + c.ptt_tail_s + 1.0) break;
        }
        kvsched_sleep(POLL_S);
    }
    key(b, false);
    kvl_audio_stop_output(b->audio);
    if (aired && !b->stop) kvlog("off air: %s", beacon_text(bc).c_str());
    // Output the sound system dropped was skipped to keep the frame's chip times.
    const char *note = kvl_audio_last_error(b->audio);
    if (aired && note[0]) kvlog("beacon %s: %s", beacon_text(bc).c_str(), note);
    return true;
}

// Thread body. Each pass takes over a pending reload, picks a slot, waits until PREPARE_S before
// it and hands it to transmit. A reload during the wait restarts the pass, so the slot is picked
// again from the new beacons.
void run(kvbeacon *b) {
    std::shared_ptr<const kvconf> cfg;
    {
        std::lock_guard<std::mutex> g(b->lock);
        cfg = b->cfg;
    }
    while (!b->stop) {
        {
            std::lock_guard<std::mutex> g(b->lock);
            if (b->reload) {
                b->reload = false;
                // Compared before cfg is replaced, while the old settings are still at hand. The
                // old device is closed first because both configurations may name the same port.
                const bool reopen = !same_keying(*cfg, *b->cfg);
                cfg = b->cfg;
                if (reopen) {
                    kvptt_close(&b->ptt);
                    if (kvptt_open(&b->ptt, *cfg) != 0) {
                        kvlog("ptt: %s; transmitting stops", b->ptt.error.c_str());
                        b->failure = b->ptt.error;
                        b->state = "off";
                        b->next_slot = 0.0;
                        return;
                    }
                }
            }
        }
        double slot = 0.0;
        const int i = kvsched_pick(cfg->beacons, kvsched_now() + PREPARE_S + 0.5, &slot);
        if (i < 0) {
            set_state(b, "off", 0.0, "");
            kvsched_sleep(0.1);
            continue;
        }
        // Points into *cfg. The local shared_ptr keeps that configuration alive when
        // kvbeacon_reload replaces b->cfg, and cfg itself changes only at the top of the next
        // pass.
        const kvconf_beacon &bc = cfg->beacons[(size_t)i];
        set_state(b, "idle", slot, beacon_text(bc));
        // Wait for the slot, a reload or a stop.
        bool reload = false;
        while (!b->stop && kvsched_now() < slot - PREPARE_S) {
            {
                std::lock_guard<std::mutex> g(b->lock);
                reload = b->reload;
            }
            if (reload) break;
            // At most 50 ms, so a stop or reload is noticed soon; shorter near the end, so the
            // wait does not overrun the preparation time.
            kvsched_sleep(std::fmin(0.05, slot - PREPARE_S - kvsched_now()));
        }
        if (b->stop) break;
        if (reload) continue;
        if (!transmit(b, *cfg, bc, slot)) {
            std::lock_guard<std::mutex> g(b->lock);
            b->failure = "cannot transmit";
            b->state = "off";
            b->next_slot = 0.0;
            break;
        }
    }
    key(b, false);
}

}  // namespace

// Fields are set without the lock because the thread does not exist yet. A failure at any step
// releases what the earlier steps opened.
int kvbeacon_start(kvbeacon *b, std::shared_ptr<const kvconf> cfg, int device, std::string *why) {
    b->device = device;
    b->cfg = cfg;
    b->stop = false;
    if (kvptt_open(&b->ptt, *cfg) != 0) {
        *why = b->ptt.error;
        return -1;
    }
    b->audio = kvl_audio_create();
    b->tx = kvl_tx_create();
    if (!b->audio || !b->tx) {
        *why = "out of memory";
        kvl_audio_destroy(b->audio);
        kvl_tx_destroy(b->tx);
        b->audio = nullptr;
        b->tx = nullptr;
        kvptt_close(&b->ptt);
        return -1;
    }
    try {
        b->thread = std::thread(run, b);
    } catch (...) {
        *why = "cannot start the beacon thread";
        // The thread never became joinable, so this skips the join and releases the device and
        // handles.
        kvbeacon_stop(b);
        return -1;
    }
    return 0;
}

void kvbeacon_reload(kvbeacon *b, std::shared_ptr<const kvconf> cfg) {
    std::lock_guard<std::mutex> g(b->lock);
    b->cfg = cfg;
    b->reload = true;
}

// The join must come before the releases, since the thread uses the keying device and both handles
// until it ends. Do not call this with the lock held: the thread may need it to finish.
void kvbeacon_stop(kvbeacon *b) {
    b->stop = true;
    if (b->thread.joinable()) b->thread.join();
    kvptt_close(&b->ptt);
    b->ptt_on = 0;
    kvl_audio_destroy(b->audio);  // stops a stream that still runs
    kvl_tx_destroy(b->tx);
    b->audio = nullptr;
    b->tx = nullptr;
}

void kvbeacon_emergency_off(kvbeacon *b) { kvptt_emergency_off(&b->ptt); }
