// Configuration of kavelstation: one text file of "key = value" lines in
// sections ([station], [receive], [transmit], any number of [beacon]), with
// "#" comments. Every key is checked when the file is read; each bad key or
// value gives one line naming the file, the line and the key.
//
// Sections the station does not use itself ([web], [report]) are kept as
// raw entries for the modules that do (kvext.h), which check them.
#pragma once

#include <string>
#include <vector>

// One "key = value" line of a section that another module checks.
struct kvconf_entry {
    std::string section;
    std::string key;
    std::string value;
    int line = 0;
};

// One decoded sub-mode: its name and MODE factor (chip = 0.256 x mode seconds).
struct kvconf_submode {
    const char *name;
    double mode;
};

// Where receive audio comes from.
enum kvconf_input { KVCONF_SOUNDCARD = 0, KVCONF_STDIN = 1, KVCONF_NONE = 2 };
// Sample formats of a stream input: raw mono samples, or a WAV/RF64
// recording with its header (its own rate and channels).
enum kvconf_format { KVCONF_S16 = 0, KVCONF_F32 = 1, KVCONF_WAV = 2 };
// How the transmitter is keyed.
enum kvconf_ptt { KVCONF_PTT_NONE = 0, KVCONF_PTT_HAMLIB = 1, KVCONF_PTT_RTS = 2, KVCONF_PTT_DTR = 3 };

// One scheduled beacon.
struct kvconf_beacon {
    int protocol = 1;             // 1 OPERA, 2 KAVEL S, 4 KAVEL L
    std::string callsign;
    std::string locator;          // KAVEL L only
    double mode = 0.5;            // sub-mode factor
    double audio_hz = 1500.0;
    double level = 0.5;           // 0 < level <= 1
    double period_min = 10.0;     // a transmission every period ...
    double offset_min = 0.0;      // ... starting this far into it (slots from 00:00 UTC)
    int line = 0;                 // of its [beacon] header
};

struct kvconf {
    std::string path;  // the file read

    // [station]
    std::string callsign;  // receiving station ('' = not set)
    std::string locator;
    std::string database = "kavelstation.db";

    // [receive]
    int input = KVCONF_SOUNDCARD;
    std::string device = "default";  // sound card: "default", a number, or part of a name
    int rate = 0;                    // sound card rate (0 = the device's own)
    int stream_format = KVCONF_S16;
    int stream_rate = 12000;         // samples per second of a stream input
    double stream_start = 0.0;       // UTC of the first stream sample (0 = when it arrives)
    int protocols = 7;
    std::vector<double> modes = {0.5};  // sub-modes decoded
    double freq_hz = 1500.0;
    double tol_hz = 200.0;
    double spread_hz = 0.0;
    std::string known;   // known callsigns, comma separated
    int known_only = 0;
    int deep = 1;
    double dial_hz = 0.0;
    std::string band;
    double cycle_s = 15.0;  // decode cycle

    // [transmit]
    std::string tx_device = "default";
    int tx_rate = 48000;
    int ptt = KVCONF_PTT_NONE;
    int rig_model = 1;          // Hamlib model number (1 dummy, 2 rigctld over the network)
    std::string rig_port;       // Hamlib port path ("127.0.0.1:4532", "/dev/ttyUSB0")
    int rig_speed = 0;          // serial speed for Hamlib (0 = the model's default)
    std::string serial;         // serial line keyed by RTS or DTR
    double ptt_tail_s = 0.0;    // PTT stays on this long after the last sample

    std::vector<kvconf_beacon> beacons;
    std::vector<kvconf_entry> extra;  // [web], [report], ...
};

// The sub-modes, Op05 ... Op32.
extern const kvconf_submode KVCONF_SUBMODES[7];
// "Op05" ... "Op32" for a mode factor; "" for others.
const char *kvconf_submode_name(double mode);
// Seconds of a frame of `protocol` in a sub-mode.
double kvconf_frame_seconds(int protocol, double mode);
// Longest frame of a protocol set in a sub-mode.
double kvconf_longest_frame(int protocols, double mode);

// Reads and checks a configuration file. Returns 0, or -1 with one line per
// fault in *errors (each "FILE:LINE: ...").
// `extra_sections` names the sections kept as raw entries for other modules;
// any other unknown section is a fault.
int kvconf_read(const char *path, const std::vector<std::string> &extra_sections, kvconf *c,
                std::vector<std::string> *errors);
// As kvconf_read, from a text (`name` stands for the file in messages).
int kvconf_parse(const char *name, const std::string &text,
                 const std::vector<std::string> &extra_sections, kvconf *c,
                 std::vector<std::string> *errors);
