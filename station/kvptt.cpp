// Transmitter keying through Hamlib or a serial line's RTS/DTR.
#include "station/kvptt.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if KAVEL_WITH_HAMLIB
#include <hamlib/rig.h>
#endif

#if defined(__SANITIZE_ADDRESS__) && KAVEL_WITH_HAMLIB
// Hamlib 4.5 keeps two small blocks of a network rig after rig_cleanup:
// not ours to free, so sanitizer builds do not count them.
extern "C" const char *__lsan_default_suppressions() { return "leak:libhamlib.so"; }
#endif

namespace {

// Every kind other than RTS maps to DTR, so callers rule out KVCONF_PTT_NONE first.
int serial_bit(int kind) { return kind == KVCONF_PTT_RTS ? TIOCM_RTS : TIOCM_DTR; }

// TIOCMBIS and TIOCMBIC change just the lines named in the mask. With RTS keying, DTR therefore
// stays low, as kvptt_open left it.
int serial_set(int fd, int kind, bool on) {
    int bit = serial_bit(kind);
    return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit);
}

}  // namespace

// Closing first lets an open record be opened again without leaking its old handle. Every failure
// below releases what was acquired and leaves kind at KVCONF_PTT_NONE.
int kvptt_open(kvptt *p, const kvconf &c) {
    kvptt_close(p);
    p->error.clear();
    p->kind = c.ptt;
    if (c.ptt == KVCONF_PTT_NONE) return 0;
    if (c.ptt == KVCONF_PTT_RTS || c.ptt == KVCONF_PTT_DTR) {
        // O_NONBLOCK keeps open from waiting for a carrier on the line, and O_NOCTTY keeps the
        // port from becoming the controlling terminal.
        p->fd = open(c.serial.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (p->fd < 0) {
            p->error = "cannot open " + c.serial + ": " + std::strerror(errno);
            p->kind = KVCONF_PTT_NONE;
            return -1;
        }
        // Both lines off from the start: many interfaces key on either.
        int both = TIOCM_RTS | TIOCM_DTR;
        if (ioctl(p->fd, TIOCMBIC, &both) != 0) {
            p->error = c.serial + ": cannot set RTS/DTR: " + std::strerror(errno);
            close(p->fd);
            p->fd = -1;
            p->kind = KVCONF_PTT_NONE;
            return -1;
        }
        return 0;
    }
#if KAVEL_WITH_HAMLIB
    rig_set_debug(RIG_DEBUG_NONE);
    RIG *rig = rig_init((rig_model_t)c.rig_model);
    if (!rig) {
        p->error = "Hamlib knows no rig model " + std::to_string(c.rig_model);
        p->kind = KVCONF_PTT_NONE;
        return -1;
    }
    // Port and speed have to be set before rig_open, which uses them. An empty port or a speed of
    // 0 leaves Hamlib's own default for the model.
    if (!c.rig_port.empty() &&
        rig_set_conf(rig, rig_token_lookup(rig, "rig_pathname"), c.rig_port.c_str()) != RIG_OK) {
        p->error = "Hamlib refuses the port " + c.rig_port;
        rig_cleanup(rig);
        p->kind = KVCONF_PTT_NONE;
        return -1;
    }
    if (c.rig_speed > 0 &&
        rig_set_conf(rig, rig_token_lookup(rig, "serial_speed"), std::to_string(c.rig_speed).c_str()) !=
            RIG_OK) {
        p->error = "Hamlib refuses the serial speed " + std::to_string(c.rig_speed);
        rig_cleanup(rig);
        p->kind = KVCONF_PTT_NONE;
        return -1;
    }
    const int rc = rig_open(rig);
    if (rc != RIG_OK) {
        p->error = "cannot open Hamlib rig model " + std::to_string(c.rig_model) +
                   (c.rig_port.empty() ? "" : " on " + c.rig_port) + ": " + rigerror(rc);
        // The rig never opened, so it is freed without rig_close.
        rig_cleanup(rig);
        p->kind = KVCONF_PTT_NONE;
        return -1;
    }
    // Stored only once the rig is open, because kvptt_close calls rig_close on whatever it finds
    // here.
    p->rig = rig;
    // This also proves that the rig accepts PTT commands, so one that refuses them fails here and
    // not at the first transmission.
    if (kvptt_set(p, false) != 0) {
        const std::string why = p->error;
        kvptt_close(p);
        p->error = why;
        return -1;
    }
    return 0;
#else
    p->error = "built without Hamlib: use ptt = rts or dtr";
    p->kind = KVCONF_PTT_NONE;
    return -1;
#endif
}

// p->on follows the device: it changes after the call has succeeded, and a failure leaves the last
// state known to be set. Without a device the state is merely recorded.
int kvptt_set(kvptt *p, bool on) {
    if (p->kind == KVCONF_PTT_NONE) {
        p->on = on;
        return 0;
    }
    if (p->fd >= 0) {
        if (serial_set(p->fd, p->kind, on) != 0) {
            p->error = std::string("cannot set the keying line: ") + std::strerror(errno);
            return -1;
        }
        p->on = on;
        return 0;
    }
#if KAVEL_WITH_HAMLIB
    if (p->rig) {
        const int rc = rig_set_ptt((RIG *)p->rig, RIG_VFO_CURR, on ? RIG_PTT_ON : RIG_PTT_OFF);
        if (rc != RIG_OK) {
            p->error = std::string("Hamlib cannot set PTT: ") + rigerror(rc);
            return -1;
        }
        p->on = on;
        return 0;
    }
#endif
    p->error = "no keying device open";
    return -1;
}

// Unkeys before letting go of the device, since afterwards nothing here could reach it. Results
// are ignored so that the handles are released even when unkeying fails.
void kvptt_close(kvptt *p) {
    if (p->fd >= 0) {
        int both = TIOCM_RTS | TIOCM_DTR;
        ioctl(p->fd, TIOCMBIC, &both);
        close(p->fd);
        p->fd = -1;
    }
#if KAVEL_WITH_HAMLIB
    if (p->rig) {
        RIG *rig = (RIG *)p->rig;
        rig_set_ptt(rig, RIG_VFO_CURR, RIG_PTT_OFF);
        rig_close(rig);
        rig_cleanup(rig);
        p->rig = nullptr;
    }
#endif
    p->on = 0;
    p->kind = KVCONF_PTT_NONE;
}

// Handles and p->on stay as they are, so a later kvptt_close still finds the device. Both serial
// lines are dropped without looking at kind.
void kvptt_emergency_off(kvptt *p) {
    if (p->fd >= 0) {
        int both = TIOCM_RTS | TIOCM_DTR;
        ioctl(p->fd, TIOCMBIC, &both);
    }
#if KAVEL_WITH_HAMLIB
    if (p->rig) rig_set_ptt((RIG *)p->rig, RIG_VFO_CURR, RIG_PTT_OFF);
#endif
}
