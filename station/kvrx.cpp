// Decode cycles of the station.
#include "station/kvrx.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/kvpipe.h"
#include "kavel.h"

namespace {

// Audio before a window's first frame and after its last one that the
// refinement of start and drift needs, seconds (a few chips).
double margin_s(double mode) { return 4.0 * 0.256 * mode + 1.0; }

const char *protocol_text(int p) {
    return p == KVL_PROTO_OPERA ? "OPERA" : p == KVL_PROTO_KAVEL_S ? "KAVEL S" : "KAVEL L";
}

bool own_spot(const std::vector<kvrx_own> &own, const kv_spot &s, double start, double end) {
    for (const kvrx_own &o : own)
        if (o.protocol == s.protocol && o.callsign == s.call && start < o.end_utc + 2.0 &&
            end > o.start_utc - 2.0)
            return true;
    return false;
}

std::vector<kvrx_mode> plan(const kvconf &c) {
    std::vector<kvrx_mode> modes;
    for (double m : c.modes) {
        kvrx_mode x;
        x.mode = m;
        x.frame_s = kvconf_longest_frame(c.protocols, m);
        // Slow sub-modes decode less often: about four times a frame.
        x.step_s = c.cycle_s * std::max(1.0, std::ceil(x.frame_s / (4.0 * c.cycle_s)));
        x.window_s = x.frame_s + x.step_s + 2.0 * margin_s(m);
        modes.push_back(x);
    }
    return modes;
}

// Decimation for the complex baseband: the largest divisor D of the rate
// that leaves at least twice the decoder's baseband rate; 0 below 2.
int baseband_decimation(const kvconf &c, int rate) {
    int need = 0;
    for (double m : c.modes) need = std::max(need, kv_baseband_rate(m, c.tol_hz, c.spread_hz));
    if (need <= 0) return 0;
    for (int d = rate / (2 * need); d >= 2; d--)
        if (rate % d == 0) return d;
    return 0;
}

}  // namespace

int kvrx_baseband(const kvrx &r, const float *x, int n, double carrier_hz, double *i, double *q) {
    const int d = r.iq_d, taps = (int)r.tap_re.size();
    if (d < 2 || n < taps) return 0;
    const int m_count = (n - taps) / d + 1;
    const double w = 2.0 * M_PI * carrier_hz / r.rate;
    for (int m = 0; m < m_count; m++) {
        const int n0 = m * d;
        double re = 0.0, im = 0.0;
        const float *p = x + n0;
        for (int k = 0; k < taps; k++) {
            re += r.tap_re[(size_t)k] * p[k];
            im += r.tap_im[(size_t)k] * p[k];
        }
        // x[n0 + k] e^{-j w (n0 + k)} = e^{-j w n0} (x[n0 + k] e^{-j w k})
        const double ph = std::fmod(w * (double)n0, 2.0 * M_PI);
        const double c = std::cos(ph), s = std::sin(ph);
        i[m] = re * c + im * s;
        q[m] = im * c - re * s;
    }
    return m_count;
}

double kvrx_ring_seconds(const kvconf &c) {
    double s = 0.0;
    for (const kvrx_mode &m : plan(c)) s = std::max(s, m.window_s);
    return s + 2.0 * c.cycle_s;
}

int kvrx_setup(kvrx *r, const kvconf &c, int rate, std::string *why) {
    r->cfg = c;
    r->rate = rate;
    r->modes = plan(c);
    if (c.freq_hz + c.tol_hz + 0.5 * c.spread_hz > 0.45 * rate) {
        *why = "the search band ends above " + std::to_string((int)(0.45 * rate)) +
               " Hz, the top of the captured band";
        return -1;
    }
    r->known.clear();
    size_t start = 0;
    const std::string &k = c.known;
    while (start < k.size()) {
        size_t end = k.find_first_of(", \t;", start);
        if (end == std::string::npos) end = k.size();
        if (end > start) {
            kvc_known e;
            if (kvc_known_init(k.substr(start, end - start).c_str(), &e) == 0) r->known.push_back(e);
        }
        start = end + 1;
    }
    // Slow sub-modes decode a complex baseband at a fraction of the rate:
    // a Blackman-windowed low-pass of 16 D + 1 taps, cut at half the
    // decimated rate, mixed down from the carrier.
    r->iq_d = r->baseband ? baseband_decimation(c, rate) : 0;
    r->tap_re.clear();
    r->tap_im.clear();
    size_t real_len = 0, iq_len = 0;
    for (kvrx_mode &m : r->modes) {
        m.iq = r->iq_d >= 2 && m.mode > 0.5;
        const size_t len = (size_t)std::ceil(m.window_s * rate) + 1;
        if (m.iq) iq_len = std::max(iq_len, len / (size_t)r->iq_d + 1);
        else real_len = std::max(real_len, len);
    }
    try {
        if (iq_len) {
            const int d = r->iq_d, taps = 16 * d + 1;
            const double fc = 0.5 / d;  // cycles per input sample
            const double w = 2.0 * M_PI * c.freq_hz / rate;
            std::vector<double> h((size_t)taps);
            double sum = 0.0;
            for (int k = 0; k < taps; k++) {
                const int j = k - (taps - 1) / 2;
                const double ideal = j == 0 ? 2.0 * fc : std::sin(2.0 * M_PI * fc * j) / (M_PI * j);
                const double win = 0.42 - 0.5 * std::cos(2.0 * M_PI * k / (taps - 1)) +
                                   0.08 * std::cos(4.0 * M_PI * k / (taps - 1));
                h[(size_t)k] = ideal * win;
                sum += h[(size_t)k];
            }
            for (int k = 0; k < taps; k++) {
                r->tap_re.push_back(h[(size_t)k] / sum * std::cos(w * k));
                r->tap_im.push_back(-h[(size_t)k] / sum * std::sin(w * k));
            }
        }
        r->buf.assign(std::max(real_len, iq_len), 0.0);
        r->qbuf.assign(iq_len, 0.0);
    } catch (...) {
        *why = "out of memory for the decode buffer";
        return -1;
    }
    return 0;
}

int kvrx_block_samples(const kvrx &r) {
    double s = 0.0;
    for (const kvrx_mode &m : r.modes) s = std::max(s, m.window_s);
    return (int)std::ceil(s * r.rate);
}

int kvrx_cycle(kvrx *r, const float *block, int n, double end_utc, double audio_s,
               const std::vector<kvrx_own> &own, std::vector<kvdb_spot> *out, std::string *why) {
    int decoded = 0;
    const kvconf &c = r->cfg;
    r->own_heard.clear();
    for (kvrx_mode &m : r->modes) {
        // Its turn comes every step_s of audio (half a cycle early is on time).
        if (audio_s - m.last_s < m.step_s - 0.5 * c.cycle_s) continue;
        const int want = std::min(n, (int)std::ceil(m.window_s * r->rate));
        if ((size_t)(m.iq ? want / r->iq_d + 1 : want) > r->buf.size()) {
            *why = "block longer than the decode buffer";
            return -1;
        }
        const double len = (double)want / r->rate;
        if (len < m.frame_s * 0.5 + margin_s(m.mode)) continue;  // too little audio yet
        m.last_s = audio_s;
        const float *x = block + (n - want);
        int count = want, rate = r->rate;
        double lead_s = 0.0;  // time of the first decoded sample after the block's first
        if (m.iq) {
            count = kvrx_baseband(*r, x, want, c.freq_hz, r->buf.data(), r->qbuf.data());
            rate = r->rate / r->iq_d;
            lead_s = (double)((r->tap_re.size() - 1) / 2) / r->rate;
        } else {
            for (int i = 0; i < want; i++) r->buf[(size_t)i] = x[i];
        }

        kv_params p;
        kv_params_default(&p);
        p.mode = m.mode;
        p.freq = m.iq ? 0.0 : c.freq_hz;  // the baseband is centred on the carrier
        p.tol = c.tol_hz;
        p.spread_hz = c.spread_hz;
        p.protocols = c.protocols;
        p.deep = c.deep;
        p.known_only = c.known_only;
        p.known = r->known.empty() ? nullptr : r->known.data();
        p.known_count = (int32_t)r->known.size();
        // Frames that ended since the last decode of this sub-mode (with some
        // overlap; the database keeps one spot per frame).
        p.end_max = len - lead_s;
        p.end_min = len - lead_s - m.step_s - margin_s(m.mode) - 2.0;
        kv_spot spots[64];
        const int k = m.iq ? kv_decode_iq(r->buf.data(), r->qbuf.data(), count, rate, &p, spots, 64)
                           : kv_decode_real(r->buf.data(), count, rate, &p, spots, 64);
        if (k < 0) {
            *why = std::string("decoding ") + kvconf_submode_name(m.mode) + " failed";
            return -1;
        }
        decoded++;
        const double block_start = end_utc - len;
        for (int i = 0; i < k; i++) {
            const kv_spot &s = spots[i];
            kvdb_spot d;
            d.t_utc = block_start + lead_s + s.dt;
            d.t_end_utc = d.t_utc + kvconf_frame_seconds(s.protocol, m.mode);
            if (own_spot(own, s, d.t_utc, d.t_end_utc)) {
                r->own_heard.push_back(s.call);
                continue;
            }
            d.audio_hz = m.iq ? c.freq_hz + s.df : s.df;
            d.dial_hz = c.dial_hz;
            d.rf_hz = c.dial_hz > 0.0 ? c.dial_hz + d.audio_hz : 0.0;
            d.band = c.band;
            d.protocol = protocol_text(s.protocol);
            d.submode = kvconf_submode_name(m.mode);
            d.callsign = s.call;
            d.locator = s.protocol == KVL_PROTO_KAVEL_L ? s.locator : "";
            d.snr_db = s.snr;
            d.drift_hz_s = s.drift;
            d.deep = s.deep ? 1 : 0;
            d.receiver = c.callsign;
            d.receiver_locator = c.locator;
            out->push_back(d);
        }
    }
    return decoded;
}
