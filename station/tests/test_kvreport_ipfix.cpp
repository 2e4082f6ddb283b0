// Reception-report datagrams: the network's published example byte for byte,
// this station's layouts, and texts or buffers the format cannot carry.
#include "station/kvreport_ipfix.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Skips whatever is not a lower-case hex digit, so the example can be grouped with blanks. `hi`
// holds the first digit of a pair until the second arrives: "4e" gives 4 * 16 + 14 = 78. An odd
// digit at the end is dropped.
std::vector<uint8_t> hex_bytes(const char *hex) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (const char *p = hex; *p; p++) {
        int v = (*p >= '0' && *p <= '9') ? *p - '0' : (*p >= 'a' && *p <= 'f') ? *p - 'a' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) hi = v;
        else out.push_back(uint8_t(hi * 16 + v)), hi = -1;
    }
    return out;
}

// The order of `e` is the order of the fields in each record. A scope count above 0 makes an IPFIX
// options template, announced in set 3; with 0 it is a plain template in set 2.
kvr_template make_template(uint16_t id, uint16_t scope, std::initializer_list<kvr_element> e) {
    kvr_template t;
    t.id = id;
    t.scope_count = scope;
    for (kvr_element x : e) t.elements[t.count++] = x;
    return t;
}

// The example datagram of the network's developer page: receiver N1DQ in
// FN42hn running "Homebrew v5.6", two PSK spots.
const char *const EXAMPLE =
    "000a00ac 47953272 00000001 00000000"
    "00030024 99920003 00018002 ffff0000 768f8004 ffff0000 768f8008 ffff0000 768f0000"
    "0002002c 99930005 8001ffff 0000768f 80050004 0000768f 800affff 0000768f 800b0001 0000768f "
    "00960004"
    "99920020 044e3144 5106464e 3432686e 0d486f6d 65627265 77207635 2e360000"
    "9993002c 044e3144 5100d6b3 27035053 4b014795 3254064b 42314d42 5800d6b4 cb035053 4b014795 "
    "32680000";

// The inputs that must reproduce EXAMPLE. The spots leave their source unset although the sender
// template lists KVR_SOURCE, so the 01 byte before each time in the example comes from the default
// in kvr_report.
struct example_input {
    kvr_template rx = make_template(0x9992, 1, {KVR_RECEIVER_CALL, KVR_RECEIVER_LOCATOR, KVR_SOFTWARE});
    kvr_template tx = make_template(0x9993, 0, {KVR_SENDER_CALL, KVR_FREQUENCY, KVR_MODE, KVR_SOURCE,
                                                KVR_FLOW_START});
    kvr_receiver rec;
    kvr_report spots[2];
    kvr_header h;
    example_input() {
        rec.call = "N1DQ";
        rec.locator = "FN42hn";
        rec.software = "Homebrew v5.6";
        spots[0].call = "N1DQ";
        spots[0].freq_hz = 14070567;
        spots[0].mode = "PSK";
        spots[0].time_utc = 0x47953254;
        spots[1].call = "KB1MBX";
        spots[1].freq_hz = 14070987;
        spots[1].mode = "PSK";
        spots[1].time_utc = 0x47953268;
        h.export_time = 0x47953272;
        h.sequence = 1;
        h.domain = 0;
    }
};

TEST(ReportDatagram, NetworkExampleByteForByte) {
    example_input in;
    std::vector<uint8_t> want = hex_bytes(EXAMPLE);
    // 172 is the 00ac in the header: 16 header bytes, template sets of 36 and 44, data sets of 32
    // and 44. Checking it first catches a slip in the hex text before the encoder is blamed.
    ASSERT_EQ(want.size(), 172u);
    uint8_t out[KVR_DATAGRAM_MAX];
    size_t n = kvr_encode(in.rx, in.tx, true, in.h, in.rec, in.spots, 2, out, sizeof out);
    ASSERT_EQ(n, want.size());
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), want);
    // The size computed in advance must agree with what the encoder writes.
    EXPECT_EQ(kvr_datagram_size(in.rx, in.tx, true, in.rec, in.spots, 2), n);
}

TEST(ReportDatagram, WithoutTemplatesOnlyTheDataSets) {
    example_input in;
    std::vector<uint8_t> want = hex_bytes(EXAMPLE);
    // Header, then the two data sets of the example (its last 76 bytes).
    std::vector<uint8_t> tail(want.end() - 76, want.end());
    uint8_t out[KVR_DATAGRAM_MAX];
    size_t n = kvr_encode(in.rx, in.tx, false, in.h, in.rec, in.spots, 2, out, sizeof out);
    ASSERT_EQ(n, 16u + 76u);
    // The length field covers this datagram alone, 92 bytes, and not the 172 of the full example.
    EXPECT_EQ(out[2] * 256 + out[3], int(n));
    EXPECT_EQ(std::vector<uint8_t>(out + 16, out + n), tail);
    // Export time, sequence and domain are unchanged; the four bytes before them are left out
    // because they contain the length.
    EXPECT_EQ(std::memcmp(out + 4, want.data() + 4, 12), 0);
}

TEST(ReportDatagram, StationLayoutsCarrySnrLocatorAndAntenna) {
    kvr_template rx = kvr_receiver_template(), tx = kvr_sender_template();
    kvr_receiver rec;
    rec.call = "PA3XYZ";
    rec.locator = "JO22ab";
    rec.software = "kavelstation 1.6.1";
    rec.antenna = "dipole";
    kvr_report r;
    r.call = "G4ABC";
    r.locator = "IO91";
    r.mode = "KAVEL";
    r.freq_hz = 137500;
    // The record carries SNR as one signed byte, so -128, written 0x80, is the lowest it can hold.
    r.snr_db = -300;  // clamped to -128
    r.time_utc = 1700000000;
    uint8_t out[KVR_DATAGRAM_MAX];
    size_t n = kvr_encode(rx, tx, true, kvr_header{}, rec, &r, 1, out, sizeof out);
    ASSERT_GT(n, 0u);
    ASSERT_EQ(n % 4, 0u);
    // The last set: the sender record, field by field.
    const uint8_t want_rec[] = {0x05, 'G', '4', 'A', 'B', 'C', 0x00, 0x02, 0x19, 0x1C, 0x80,
                                0x05, 'K', 'A', 'V', 'E', 'L', 0x04, 'I', 'O', '9', '1',
                                0x01, 0x65, 0x53, 0xF1, 0x00};
    // The record's 27 bytes and the 4-byte set header make 31, which rounds up to 32, leaving one
    // zero byte of padding.
    size_t set_len = sizeof want_rec + 4;
    size_t padded = (set_len + 3) / 4 * 4;
    ASSERT_GE(n, padded);
    // Found by counting back from the end, so the sizes of the sets before it do not matter.
    const uint8_t *set = out + n - padded;
    EXPECT_EQ(set[0] * 256 + set[1], 0x9993);
    // The set's own length includes the padding, so it reads 32 and not 31.
    EXPECT_EQ(size_t(set[2] * 256 + set[3]), padded);
    EXPECT_EQ(std::memcmp(set + 4, want_rec, sizeof want_rec), 0);
    for (size_t i = set_len; i < padded; i++) EXPECT_EQ(set[i], 0);
    // A record's size excludes both set header and padding.
    EXPECT_EQ(kvr_report_size(tx, r), sizeof want_rec);
}

TEST(ReportDatagram, RefusesWhatTheFormatCannotCarry) {
    example_input in;
    uint8_t out[KVR_DATAGRAM_MAX];
    // A buffer one byte short of the datagram.
    EXPECT_EQ(kvr_encode(in.rx, in.tx, true, in.h, in.rec, in.spots, 2, out, 171), 0u);
    // A text longer than one length byte can describe.
    std::string long_call(255, 'A');
    // In IPFIX a length byte of 255 announces a longer length field, so 254 bytes is the most that
    // one byte can describe.
    in.spots[1].call = long_call.c_str();
    EXPECT_EQ(kvr_encode(in.rx, in.tx, true, in.h, in.rec, in.spots, 2, out, sizeof out), 0u);
    // 0 means "cannot be encoded" here as it does for kvr_encode().
    EXPECT_EQ(kvr_report_size(in.tx, in.spots[1]), 0u);
    // Put back so that the refusals below are due to the templates alone.
    in.spots[1].call = "KB1MBX";
    // Template ids below 256 name sets, not templates; a template needs fields.
    kvr_template bad = in.tx;
    // One below 256, the smallest id a template may have.
    bad.id = 255;
    EXPECT_EQ(kvr_encode(in.rx, bad, true, in.h, in.rec, in.spots, 2, out, sizeof out), 0u);
    // Starts again from the good template, so that the empty field list is the only fault.
    bad = in.tx;
    bad.count = 0;
    EXPECT_EQ(kvr_encode(in.rx, bad, true, in.h, in.rec, in.spots, 2, out, sizeof out), 0u);
    // The receiver's template in both places: same id, and a scope field where the sender's has
    // none.
    EXPECT_EQ(kvr_encode(in.rx, in.rx, true, in.h, in.rec, in.spots, 2, out, sizeof out), 0u);
    // A null spot array with a count of 2 must be refused before it is read.
    EXPECT_EQ(kvr_encode(in.rx, in.tx, true, in.h, in.rec, nullptr, 2, out, sizeof out), 0u);
}

} // namespace
