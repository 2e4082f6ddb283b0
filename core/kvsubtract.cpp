// Successive decoding. A decoded frame is known chip by chip, so it can be taken
// out of the baseband instead of masking what lies under and beside it:
//
//   chips      1 0 1 1 0 1 ...      ON chip k: a_k = mean of x e^{-j phi} over the chip
//   baseband   ~   ~ ~   ~          (phi: the frame's phase, drift included)
//   after      .   . .   .          x -= s_k e^{j phi}, s_k = a_j smoothed over the
//                                   ON chips j within 8 chips of k
//
// Smoothing keeps the noise of the chips (a chip's own projection would remove its
// noise at that frequency as well) while following the slow phase of a real
// transmitter. What remains of the frame is far below the noise; the footprint
// rule keeps even that from making candidates.
#include "core/kvsubtract.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "core/kvmeasure.h"
#include "core/kvmem.h"

namespace {

constexpr double TWO_PI = 6.283185307179586476925286766559;
constexpr int SMOOTH_HALF = 8;          // chips each side
constexpr double FOOT_BINS = 1.5;       // natural bins each side of the carrier
constexpr double FOOT_BINS_AFTER = 0.25; // the same once the frame is subtracted
constexpr int FOOT_OVERLAP_CHIPS = 8;   // overlap beyond the refinement's reach
constexpr double INFLUENCE_LEVEL = 0.2; // sidelobe energy over the noise of one chip

using cplx = std::complex<double>;

bool model_ok(const kv_frame_model *m) {
    return m && m->chip_samples >= 1 && m->chips >= 1 && m->chips <= 321 &&
           std::isfinite(m->df_hz) && std::isfinite(m->drift);
}

// Phase of the frame's carrier at sample n, cycles, reduced to [0, 1): the integral
// of df + drift (t - t_mid), as the chip energies measure it.
double phase_cycles(const kv_frame_model *m, double rate, double t_mid, double extra_hz,
                    int64_t n) {
    const double t = (double)n / rate - t_mid;
    const double c = (m->df_hz + extra_hz) * t + 0.5 * m->drift * t * t;
    return c - std::floor(c);
}

} // namespace

bool kv_in_footprint(const kv_frame_model *m, double rate, double t_s, double df_hz,
                     double t_frame) {
    if (!model_ok(m) || !(rate > 0.0)) return false;
    const double chip = m->chip_samples / rate;
    const double t0 = m->start / rate, t1 = t0 + m->chips * chip;
    const double overlap = std::min(t1, t_s + t_frame) - std::max(t0, t_s);
    const double need = FOOT_OVERLAP_CHIPS * chip;
    const double half_width = (m->subtracted ? FOOT_BINS_AFTER : FOOT_BINS) / chip;
    return std::fabs(df_hz - m->df_hz) < half_width && overlap > need;
}

double kv_influence_hz(const kv_frame_model *m, double rate) {
    if (!model_ok(m) || !(rate > 0.0)) return 0.0;
    const double chip = m->chip_samples / rate;
    // The chip transform's sidelobe k natural bins away holds about 1 / (pi k)^2 of it.
    const double k = std::sqrt(std::max(0.0, m->level) / INFLUENCE_LEVEL) / 3.14159265358979;
    return std::max(2.0, k) / chip;
}

int kv_subtract_frame(kv_baseband *bb, const kv_frame_model *m) {
    return kv_subtract_measured(bb, bb, m);
}

int kv_subtract_measured(kv_baseband *bb, const kv_baseband *from, const kv_frame_model *m) {
    if (!bb || !from || !model_ok(m) || !(bb->rate > 0.0)) return -1;
    if (from->count != bb->count || from->rate != bb->rate) return -1;
    if (!bb->samples || bb->count < 1) return 0;
    if (!from->samples) return -1;
    const int64_t L = m->chip_samples, C = m->chips, count = bb->count;
    const double rate = bb->rate;
    const double t_mid = (double)(m->start + C * L / 2) / rate;
    auto a = kv_alloc<cplx>((size_t)C);
    auto use = kv_alloc<unsigned char>((size_t)C);
    if (!a || !use) return -1;
    const fftw_complex *x = from->samples.get();
    fftw_complex *y = bb->samples.get();
    for (int64_t k = 0; k < C; k++) {
        const int64_t s = m->start + k * L;
        use[k] = m->on[k] && s >= 0 && s + L <= count;
    }
    auto measure = [&](double extra_hz) {
        for (int64_t k = 0; k < C; k++) {
            if (!use[k]) continue;
            const int64_t s = m->start + k * L;
            cplx acc = 0.0;
            for (int64_t j = 0; j < L; j++)
                acc += cplx(x[s + j][0], x[s + j][1]) *
                       std::polar(1.0, -TWO_PI * phase_cycles(m, rate, t_mid, extra_hz, s + j));
            a[k] = acc / (double)L;
        }
    };
    measure(0.0);
    cplx adv = 0.0;
    for (int64_t k = 0; k + 1 < C; k++)
        if (use[k] && use[k + 1]) adv += a[k + 1] * std::conj(a[k]);
    const double extra = std::abs(adv) > 0.0 ? std::arg(adv) * rate / (TWO_PI * (double)L) : 0.0;
    if (extra != 0.0) measure(extra);
    for (int64_t k = 0; k < C; k++) {
        if (!use[k]) continue;
        cplx sum = 0.0;
        int n = 0;
        for (int64_t j = std::max<int64_t>(0, k - SMOOTH_HALF); j <= std::min(C - 1, k + SMOOTH_HALF); j++)
            if (use[j]) {
                sum += a[j];
                n++;
            }
        const cplx sk = sum / (double)n;
        const int64_t s = m->start + k * L;
        for (int64_t j = 0; j < L; j++) {
            const cplx v = sk * std::polar(1.0, TWO_PI * phase_cycles(m, rate, t_mid, extra, s + j));
            y[s + j][0] -= v.real();
            y[s + j][1] -= v.imag();
        }
    }
    return 0;
}

double kv_frame_contrast(const kv_baseband *bb, const kv_frame_model *m) {
    if (!bb || !model_ok(m)) return 0.0;
    float e[321];
    kv_chip_energies(bb, m->chip_samples, m->chips, m->start, m->df_hz, m->drift, e);
    double on = 0.0, off = 0.0;
    int non = 0, noff = 0;
    for (int k = 0; k < m->chips; k++) {
        if (e[k] < 0.0f) continue;
        if (m->on[k]) {
            on += e[k];
            non++;
        } else {
            off += e[k];
            noff++;
        }
    }
    if (non == 0 || noff == 0) return 0.0;
    return (on / non - off / noff) / m->chip_samples;
}
