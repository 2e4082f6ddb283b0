// Strict parsing of reception-report datagrams (the collector of the tests).
#include "collector_parse.h"

namespace {

// Apart from element 150 with enterprise 0, record() accepts only elements under this number.
constexpr uint32_t COL_ENTERPRISE = 30351;

uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) {
    // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would
    // not fit when shifted by 24.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// True for n = 0, so the padding checks below also accept a set that ends exactly at its last
// record.
bool zeros(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// Templates are kept per domain, so two senders may use the same id. The result points into
// st->templates and should not be held while templates are added.
col_template *find(col_state *st, uint32_t domain, uint16_t id) {
    for (auto &t : st->templates)
        if (t.domain == domain && t.id == id) return &t;
    return nullptr;
}

// Reads the templates of one set into *st. Each is stored as soon as it is complete, so those
// before a faulty one stay known even though -1 is returned.
int templates(col_state *st, uint32_t domain, bool options, const uint8_t *p, size_t n,
              std::string *error) {
    size_t i = 0;
    while (n - i >= 4 + (options ? 2u : 0u) && !zeros(p + i, n - i)) {
        col_template t;
        t.domain = domain;
        t.options = options;
        t.id = be16(p + i);
        uint16_t count = be16(p + i + 2);
        i += 4;
        uint16_t scope = 0;
        if (options) {
            scope = be16(p + i);
            i += 2;
            // The scope fields are part of the field count, so there must be between 1 and count
            // of them. The number is only checked; scope fields are decoded like the others. The
            // comma form sets *error and returns -1.
            if (scope == 0 || scope > count) return *error = "options template scope count", -1;
        }
        // Smaller ids could never be used, as col_parse takes only set ids from 256 up as data.
        if (t.id < 256 || count == 0) return *error = "template id or field count", -1;
        for (uint16_t f = 0; f < count; f++) {
            if (n - i < 4) return *error = "template field cut short", -1;
            col_field fl;
            uint16_t e = be16(p + i);
            fl.length = be16(p + i + 2);
            i += 4;
            // The top bit says that a 4-byte enterprise number follows: 0x8002 is element 2 with
            // such a number, 0x0096 is element 150 without one.
            fl.element = e & 0x7FFF;
            if (e & 0x8000) {
                if (n - i < 4) return *error = "enterprise number cut short", -1;
                fl.enterprise = be32(p + i);
                i += 4;
            }
            t.fields.push_back(fl);
        }
        // A template sent again replaces the earlier one, so a changed layout applies from here
        // on.
        if (col_template *old = find(st, domain, t.id)) *old = t;
        else st->templates.push_back(t);
    }
    // Up to 3 zero bytes pass as padding. Four or more left over are an error even if all are
    // zero.
    if (n - i >= 4) return *error = "template set: trailing bytes", -1;
    if (!zeros(p + i, n - i)) return *error = "template set: padding not zero", -1;
    return 0;
}

// Decodes one record by walking the template's fields in order. Elements fill *rx or *sp by their
// number, whatever the kind of template; col_parse then keeps one of the two. *used is set only on
// success.
int record(const col_template &t, const uint8_t *p, size_t n, size_t *used, col_receiver *rx,
           col_spot *sp, std::string *error) {
    size_t i = 0;
    for (const col_field &f : t.fields) {
        size_t len = f.length;
        // Length 0xFFFF marks a variable field whose size stands in the record: a byte 5 means 5
        // bytes follow, while 255 is followed by a 16-bit size, so 255, 1, 44 means 300.
        if (len == 0xFFFF) {
            if (i >= n) return *error = "record cut short", -1;
            len = p[i++];
            if (len == 255) {
                if (n - i < 2) return *error = "record cut short", -1;
                len = be16(p + i);
                i += 2;
            }
        }
        if (n - i < len) return *error = "record cut short", -1;
        const uint8_t *v = p + i;
        i += len;
        std::string text(reinterpret_cast<const char *>(v), len);
        uint64_t num = 0;
        // The value as a big-endian number, from its first 8 bytes at most: 0, 1, 0, 2 gives
        // 65538. Fields that use it check their length.
        for (size_t k = 0; k < len && k < 8; k++) num = num << 8 | v[k];
        // With any other length, element 150 falls through to the unknown element error.
        if (f.enterprise == 0 && f.element == 150 && len == 4) {
            sp->time_utc = int64_t(num);
            continue;
        }
        if (f.enterprise != COL_ENTERPRISE) return *error = "unknown element", -1;
        switch (f.element) {
        case 1: sp->call = text; break;
        case 2: rx->call = text; break;
        case 3: sp->locator = text; break;
        case 4: rx->locator = text; break;
        case 5:
            if (len != 4) return *error = "frequency length", -1;
            sp->freq_hz = int64_t(num);
            break;
        case 6:
            if (len != 1) return *error = "SNR length", -1;
            // The byte is signed: 0xF1 is -15 dB.
            sp->snr_db = int8_t(v[0]);
            break;
        case 8: rx->software = text; break;
        case 9: rx->antenna = text; break;
        case 10: sp->mode = text; break;
        case 11:
            if (len != 1) return *error = "information source length", -1;
            sp->source = v[0];
            break;
        default: return *error = "unknown element", -1;
        }
    }
    *used = i;
    return 0;
}

// Shortest encoding of a record of `t` (texts empty).
size_t min_record(const col_template &t) {
    size_t n = 0;
    // A variable field takes at least its one length byte, so a 4-byte field and two variable ones
    // need 6 bytes.
    for (const col_field &f : t.fields) n += f.length == 0xFFFF ? 1 : f.length;
    return n;
}

} // namespace

// Checks the header, walks the sets, and compares the sequence number last, when the records are
// counted. Templates and sequence state in *st carry over between datagrams, so one sender's
// datagrams must come in order through the same state. After -1, *out may be partly filled.
int col_parse(col_state *st, const uint8_t *b, size_t n, col_datagram *out, std::string *error) {
    *out = col_datagram{};
    if (n < 16) return *error = "shorter than a message header", -1;
    if (be16(b) != 0x000A) return *error = "version is not 10", -1;
    if (be16(b + 2) != n) return *error = "header length differs from the datagram", -1;
    out->bytes = n;
    out->export_time = be32(b + 4);
    out->sequence = be32(b + 8);
    out->domain = be32(b + 12);
    size_t i = 16;
    size_t records = 0;
    while (i < n) {
        if (n - i < 4) return *error = "set header cut short", -1;
        uint16_t id = be16(b + i), len = be16(b + i + 2);
        // The length includes the 4-byte set header; a smaller one would make plen wrap around.
        if (len < 4 || len > n - i) return *error = "set length", -1;
        if (len % 4) return *error = "set not padded to 4 bytes", -1;
        const uint8_t *p = b + i + 4;
        size_t plen = len - 4u;
        if (id == 2 || id == 3) {
            out->templates = true;
            if (templates(st, out->domain, id == 3, p, plen, error) != 0) return -1;
        } else if (id >= 256) {
            // The template may come from an earlier datagram or from an earlier set of this one.
            const col_template *t = find(st, out->domain, id);
            if (!t) return *error = "data set before its template", -1;
            size_t k = 0, least = min_record(*t);
            // Stops where the rest is too short for a record or all zero. With 16 bytes and a
            // 13-byte record, the 3 zero bytes left pass the check below as padding.
            while (plen - k >= least && plen - k >= 4 && !zeros(p + k, plen - k)) {
                col_receiver rx;
                col_spot sp;
                size_t used = 0;
                if (record(*t, p + k, plen - k, &used, &rx, &sp, error) != 0) return -1;
                k += used;
                records++;
                // Options templates describe the receiver, the others describe spots.
                if (t->options) out->receivers.push_back(rx);
                else out->spots.push_back(sp);
            }
            if (plen - k >= 4 || !zeros(p + k, plen - k)) return *error = "data set padding", -1;
        } else {
            return *error = "reserved set id", -1;
        }
        i += len;
    }
    // Sequence numbers count the data records sent before each datagram.
    for (auto &s : st->seqs) {
        if (s.domain != out->domain) continue;
        // If a datagram with sequence 10 held 3 records, the next of that domain must say 13.
        // Templates do not count, and the sum wraps at 32 bits.
        if (out->sequence != s.next) return *error = "sequence number out of step", -1;
        s.next += uint32_t(records);
        s.datagrams++;
        return 0;
    }
    // The first datagram of a domain may start at any number and sets what is expected next.
    st->seqs.push_back({out->domain, out->sequence + uint32_t(records), 1});
    return 0;
}
