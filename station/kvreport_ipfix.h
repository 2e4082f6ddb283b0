// Reception reports in the IPFIX dialect of the amateur spot-collecting networks:
// one datagram holds the templates (when due), the receiver record and the
// sender records of the spots. All numbers big-endian.
//
//   message header (16 bytes)
//   +---------+---------+-------------+-----------------+-------------------+
//   | 0x000A  | length  | export time | sequence number | observation domain|
//   |  16 bit | 16 bit  |  32 bit UTC |  32 bit         |  32 bit           |
//   +---------+---------+-------------+-----------------+-------------------+
//   sets, each padded with zero bytes to a multiple of 4:
//   | set id 16 | set length 16 (with this header) | content | padding |
//     3 = options template: id, field count, scope count, field specifiers
//     2 = template:         id, field count, field specifiers
//     template id (>= 256): data records of that template
//   field specifier: 0x8000|element, length (0xFFFF variable), enterprise 30351
//                    (IANA elements: element, length; no enterprise number)
//   variable-length value: one length byte, then the UTF-8 text
#pragma once

#include <cstddef>
#include <cstdint>

// Elements of the network's enterprise (30351), and IANA's flowStartSeconds.
enum kvr_element : uint16_t {
    KVR_SENDER_CALL = 1,
    KVR_RECEIVER_CALL = 2,
    KVR_SENDER_LOCATOR = 3,
    KVR_RECEIVER_LOCATOR = 4,
    KVR_FREQUENCY = 5,      // Hz, 4 bytes
    KVR_SNR = 6,            // dB, signed, 1 byte
    KVR_SOFTWARE = 8,
    KVR_ANTENNA = 9,
    KVR_MODE = 10,
    KVR_SOURCE = 11,        // information source, 1 byte (1 = decoded automatically)
    KVR_FLOW_START = 150,   // IANA flowStartSeconds: UTC of the reception, 4 bytes
};

constexpr uint32_t KVR_ENTERPRISE = 30351;
// Datagrams stay below this size (the network asks for under about 1400 bytes).
constexpr size_t KVR_DATAGRAM_MAX = 1400;
constexpr size_t KVR_FIELDS_MAX = 12;
// Longest text of a variable-length value (one length byte, 255 is reserved).
constexpr size_t KVR_TEXT_MAX = 254;

// Layout of one record: template id, its elements in order, and the scope
// count (> 0 makes it an options template, as used for the receiver record).
struct kvr_template {
    uint16_t id = 0;
    uint16_t scope_count = 0;
    uint16_t count = 0;
    kvr_element elements[KVR_FIELDS_MAX] = {};
};

// The receiver's record (one per datagram).
struct kvr_receiver {
    const char *call = "";
    const char *locator = "";
    const char *software = "";
    const char *antenna = "";
};

// One spot as reported: the sender record.
struct kvr_report {
    const char *call = "";
    const char *locator = "";  // "" when not known
    const char *mode = "";
    uint32_t freq_hz = 0;      // RF frequency
    int snr_db = 0;            // clamped to -128 ... 127
    uint8_t source = 1;
    uint32_t time_utc = 0;     // reception time
};

// Message header values of one datagram.
struct kvr_header {
    uint32_t export_time = 0;
    uint32_t sequence = 0;
    uint32_t domain = 0;
};

// The layouts this station sends: receiver (call, locator, software, antenna),
// sender (call, frequency, SNR, mode, locator, source, reception time).
kvr_template kvr_receiver_template();
kvr_template kvr_sender_template();

// Bytes one sender record of `t` takes (without set header or padding), or 0
// when a text is longer than KVR_TEXT_MAX.
size_t kvr_report_size(const kvr_template &t, const kvr_report &r);

// Bytes of a datagram with the templates (when `templates`), the receiver
// record and `n` sender records, padding included; 0 when a text is too long.
size_t kvr_datagram_size(const kvr_template &rx, const kvr_template &tx, bool templates,
                         const kvr_receiver &rec, const kvr_report *reports, size_t n);

// Writes one datagram into `out` (`cap` bytes). Returns its length, or 0 when
// it does not fit `cap`, a text is too long, or a template is not valid
// (id below 256, no element, more than KVR_FIELDS_MAX elements).
size_t kvr_encode(const kvr_template &rx, const kvr_template &tx, bool templates,
                  const kvr_header &h, const kvr_receiver &rec, const kvr_report *reports,
                  size_t n, uint8_t *out, size_t cap);
