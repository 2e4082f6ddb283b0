// Reception-report datagrams: templates, receiver record, sender records.
#include "station/kvreport_ipfix.h"

#include <cstring>

namespace {

// Bounded big-endian writer; `ok` turns false once anything does not fit.
struct kvr_writer {
    uint8_t *p;
    size_t cap;
    size_t n = 0;
    bool ok = true;

    // Since n never exceeds cap, cap - n cannot wrap. A write that does not fit stores nothing and
    // clears ok, and every later write is then skipped, so callers can check ok once at the end.
    void bytes(const void *src, size_t len) {
        if (!ok || len > cap - n) {
            ok = false;
            return;
        }
        // A null text arrives here as a null src with len 0, which memcpy must not be given.
        if (len) std::memcpy(p + n, src, len);
        n += len;
    }
    void u8(uint8_t v) { bytes(&v, 1); }
    void u16(uint16_t v) {
        uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        bytes(b, 2);
    }
    void u32(uint32_t v) {
        uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        bytes(b, 4);
    }
    void text(const char *s) {
        size_t len = s ? std::strlen(s) : 0;
        // Checked before the cast to one byte, which would turn a length of 256 into 0.
        if (len > KVR_TEXT_MAX) {
            ok = false;
            return;
        }
        u8(uint8_t(len));
        bytes(s, len);
    }
    // Patches a 16-bit value written earlier at `at`.
    void put16(size_t at, size_t v) {
        // The two bytes at `at` must already have been written as a placeholder. Once ok is false
        // that placeholder may not exist, so nothing is patched.
        if (!ok || v > 0xFFFF) {
            ok = false;
            return;
        }
        p[at] = uint8_t(v >> 8);
        p[at + 1] = uint8_t(v);
    }
    // Counts from the start of the datagram, which also aligns each set because the 16-byte header
    // and every padded set end on a multiple of 4. Testing ok ends the loop when the buffer is
    // full and n no longer moves.
    void pad4() {
        while (ok && n % 4) u8(0);
    }
};

// 0xFFFF doubles as the variable-length mark, so an element not listed here is written as text. A
// new fixed-length element needs a case here and one in kvr_put_record.
uint16_t kvr_field_length(kvr_element e) {
    switch (e) {
    case KVR_FREQUENCY:
    case KVR_FLOW_START:
        return 4;
    case KVR_SNR:
    case KVR_SOURCE:
        return 1;
    default:
        return 0xFFFF;
    }
}

bool kvr_variable(kvr_element e) { return kvr_field_length(e) == 0xFFFF; }

bool kvr_template_ok(const kvr_template &t) {
    return t.id >= 256 && t.count > 0 && t.count <= KVR_FIELDS_MAX && t.scope_count <= t.count;
}

void kvr_put_template(kvr_writer &w, const kvr_template &t) {
    w.u16(t.id);
    w.u16(t.count);
    if (t.scope_count) w.u16(t.scope_count);
    for (size_t i = 0; i < t.count; i++) {
        kvr_element e = t.elements[i];
        // This specifier takes 4 bytes, the enterprise ones 8. The sender template set is thus 4 +
        // 4 + 6 * 8 + 4 = 60 bytes; the receiver's is 4 + 6 + 4 * 8 = 42, padded to 44.
        if (e == KVR_FLOW_START) {
            w.u16(e);
            w.u16(kvr_field_length(e));
        } else {
            w.u16(uint16_t(0x8000 | e));
            w.u16(kvr_field_length(e));
            w.u32(KVR_ENTERPRISE);
        }
    }
}

// One set holding one template record, with its header and padding.
void kvr_put_template_set(kvr_writer &w, const kvr_template &t) {
    size_t start = w.n;
    w.u16(t.scope_count ? 3 : 2);
    // Placeholder for the set length, patched after the padding so that the padding is counted.
    w.u16(0);
    kvr_put_template(w, t);
    w.pad4();
    w.put16(start + 2, w.n - start);
}

const char *kvr_text_of(kvr_element e, const kvr_receiver *rec, const kvr_report *r) {
    const char *s = nullptr;
    switch (e) {
    case KVR_SENDER_CALL: s = r ? r->call : nullptr; break;
    case KVR_SENDER_LOCATOR: s = r ? r->locator : nullptr; break;
    case KVR_MODE: s = r ? r->mode : nullptr; break;
    case KVR_RECEIVER_CALL: s = rec ? rec->call : nullptr; break;
    case KVR_RECEIVER_LOCATOR: s = rec ? rec->locator : nullptr; break;
    case KVR_SOFTWARE: s = rec ? rec->software : nullptr; break;
    case KVR_ANTENNA: s = rec ? rec->antenna : nullptr; break;
    default: break;
    }
    return s ? s : "";
}

// One data record of template `t`: sender values from `r`, receiver values from `rec`.
void kvr_put_record(kvr_writer &w, const kvr_template &t, const kvr_receiver *rec,
                    const kvr_report *r) {
    for (size_t i = 0; i < t.count; i++) {
        kvr_element e = t.elements[i];
        if (kvr_variable(e)) {
            w.text(kvr_text_of(e, rec, r));
            continue;
        }
        switch (e) {
        case KVR_FREQUENCY: w.u32(r ? r->freq_hz : 0); break;
        case KVR_FLOW_START: w.u32(r ? r->time_utc : 0); break;
        case KVR_SOURCE: w.u8(r ? r->source : 1); break;
        case KVR_SNR: {
            int s = r ? r->snr_db : 0;
            // Clamped before the narrowing, which would turn 200 into -56. A value of -30 goes out
            // as 0xE2.
            s = s < -128 ? -128 : (s > 127 ? 127 : s);
            w.u8(uint8_t(int8_t(s)));
            break;
        }
        // A fixed-length element without a case fails the whole datagram, because leaving it out
        // would shift every field after it.
        default: w.ok = false; break;
        }
    }
}

void kvr_put_datagram(kvr_writer &w, const kvr_template &rx, const kvr_template &tx,
                      bool templates, const kvr_header &h, const kvr_receiver &rec,
                      const kvr_report *reports, size_t n) {
    // Data sets name their layout by template id alone, so the two ids must differ.
    if (!kvr_template_ok(rx) || !kvr_template_ok(tx) || rx.id == tx.id || (n && !reports)) {
        w.ok = false;
        return;
    }
    w.u16(0x000A);
    w.u16(0);
    w.u32(h.export_time);
    w.u32(h.sequence);
    w.u32(h.domain);
    if (templates) {
        kvr_put_template_set(w, rx);
        kvr_put_template_set(w, tx);
    }
    size_t start = w.n;
    w.u16(rx.id);
    w.u16(0);
    kvr_put_record(w, rx, &rec, nullptr);
    w.pad4();
    w.put16(start + 2, w.n - start);
    if (n) {
        start = w.n;
        w.u16(tx.id);
        w.u16(0);
        // Records follow each other without padding; just the end of the set is aligned.
        // kvr_datagram_size relies on this when it rounds the sum once.
        for (size_t i = 0; i < n; i++) kvr_put_record(w, tx, &rec, &reports[i]);
        w.pad4();
        w.put16(start + 2, w.n - start);
    }
    w.put16(2, w.n);
}

} // namespace

kvr_template kvr_receiver_template() {
    kvr_template t;
    t.id = 0x9992;
    // Puts the record in an options template set, with the first element, the receiver's callsign,
    // as its scope.
    t.scope_count = 1;
    const kvr_element e[] = {KVR_RECEIVER_CALL, KVR_RECEIVER_LOCATOR, KVR_SOFTWARE, KVR_ANTENNA};
    t.count = sizeof e / sizeof e[0];
    for (size_t i = 0; i < t.count; i++) t.elements[i] = e[i];
    return t;
}

kvr_template kvr_sender_template() {
    kvr_template t;
    t.id = 0x9993;
    // This order is the order on the wire. The list must stay within KVR_FIELDS_MAX entries, the
    // size of the array it is copied into.
    const kvr_element e[] = {KVR_SENDER_CALL, KVR_FREQUENCY, KVR_SNR,       KVR_MODE,
                             KVR_SENDER_LOCATOR, KVR_SOURCE, KVR_FLOW_START};
    t.count = sizeof e / sizeof e[0];
    for (size_t i = 0; i < t.count; i++) t.elements[i] = e[i];
    return t;
}

size_t kvr_report_size(const kvr_template &t, const kvr_report &r) {
    size_t n = 0;
    for (size_t i = 0; i < t.count && i < KVR_FIELDS_MAX; i++) {
        kvr_element e = t.elements[i];
        if (kvr_variable(e)) {
            // No receiver is passed, so a receiver element would count as empty text. The size
            // matches the written record for layouts of sender elements, such as
            // kvr_sender_template.
            size_t len = std::strlen(kvr_text_of(e, nullptr, &r));
            if (len > KVR_TEXT_MAX) return 0;
            // With a callsign of 6 characters, a mode of 5 and a locator of 6, the record takes 7
            // + 4 + 1 + 6 + 7 + 1 + 4 = 30 bytes.
            n += 1 + len;
        } else {
            n += kvr_field_length(e);
        }
    }
    return n;
}

size_t kvr_datagram_size(const kvr_template &rx, const kvr_template &tx, bool templates,
                         const kvr_receiver &rec, const kvr_report *reports, size_t n) {
    // A writer without room counts what it would write; use one with ample
    // room on the stack for the fixed part and add the sender records.
    uint8_t buf[KVR_DATAGRAM_MAX * 2];
    kvr_writer w{buf, sizeof buf};
    // A trial run without spots measures the header, templates and receiver set. The header values
    // can be zero because their width is fixed.
    kvr_put_datagram(w, rx, tx, templates, kvr_header{}, rec, nullptr, 0);
    if (!w.ok) return 0;
    size_t sum = w.n;
    if (n) {
        if (!reports) return 0;
        // Starts with the 4 bytes of the set header.
        size_t body = 4;
        for (size_t i = 0; i < n; i++) {
            size_t s = kvr_report_size(tx, reports[i]);
            if (!s) return 0;
            body += s;
        }
        // One 30-byte record gives 34, rounded up to 36. The planner's fit check uses the same
        // formula, so both must change together.
        sum += (body + 3) / 4 * 4;
    }
    return sum;
}

size_t kvr_encode(const kvr_template &rx, const kvr_template &tx, bool templates,
                  const kvr_header &h, const kvr_receiver &rec, const kvr_report *reports,
                  size_t n, uint8_t *out, size_t cap) {
    if (!out) return 0;
    kvr_writer w{out, cap};
    kvr_put_datagram(w, rx, tx, templates, h, rec, reports, n);
    // After a failure `out` may hold part of a datagram, so the caller must go by the returned
    // length.
    return w.ok ? w.n : 0;
}
