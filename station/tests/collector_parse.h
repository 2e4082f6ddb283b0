// A collector of reception-report datagrams for tests: parses every datagram
// strictly (lengths, padding, templates before data, sequence numbers) and
// returns its receiver and sender records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct col_receiver {
    std::string call, locator, software, antenna;
};

struct col_spot {
    std::string call, locator, mode;
    int64_t freq_hz = -1;
    int snr_db = -999;  // -999: not carried
    int source = -1;
    int64_t time_utc = -1;
};

struct col_datagram {
    uint32_t export_time = 0;
    uint32_t sequence = 0;
    uint32_t domain = 0;
    size_t bytes = 0;
    bool templates = false;  // carried template sets
    std::vector<col_receiver> receivers;
    std::vector<col_spot> spots;
};

struct col_field {
    uint16_t element = 0;  // without the enterprise bit
    uint16_t length = 0;   // 0xFFFF: variable
    uint32_t enterprise = 0;
};

struct col_template {
    uint32_t domain = 0;
    uint16_t id = 0;
    bool options = false;
    std::vector<col_field> fields;
};

// Templates and sequence numbers learnt so far, per observation domain.
struct col_state {
    std::vector<col_template> templates;
    struct domain_seq {
        uint32_t domain;
        uint32_t next;       // sequence number the next datagram must carry
        int datagrams;
    };
    std::vector<domain_seq> seqs;
};

// Parses one datagram. Returns 0, or -1 with *error saying what is wrong.
int col_parse(col_state *st, const uint8_t *b, size_t n, col_datagram *out, std::string *error);
