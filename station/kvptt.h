// Keying the transmitter: through Hamlib (any rig model and port, e.g.
// rigctld over the network with model 2) or through the RTS or DTR line of
// a serial port. Keying is off when the device is opened and when it is
// closed.
#pragma once

#include <string>

#include "station/kvconf.h"

struct kvptt {
    int kind = KVCONF_PTT_NONE;
    void *rig = nullptr;  // Hamlib's RIG
    int fd = -1;          // serial line
    int on = 0;           // as last set
    std::string error;
};

// Opens the keying device of the configuration and sets it off. Returns 0,
// or -1 with p->error.
int kvptt_open(kvptt *p, const kvconf &c);
// Keys (on = true) or unkeys the transmitter. Returns 0, or -1 with p->error.
int kvptt_set(kvptt *p, bool on);
// Unkeys and closes. Harmless on a closed record.
void kvptt_close(kvptt *p);
// Unkeys from a signal handler (after a fault): the serial line by one
// ioctl; a Hamlib rig by its own call, as a last resort.
void kvptt_emergency_off(kvptt *p);
