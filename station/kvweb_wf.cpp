// Waterfall pictures of the decode cycles for the web page, drawn by the
// picture module from the cycle's audio.
#include "station/kvweb_wf.h"

#ifdef KAVEL_HAVE_CAIRO

#include "pic/kvpchips.h"
#include "pic/kvpic.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int KVW_WF_WIDTH = 1200;
constexpr int KVW_WF_HEIGHT = 480;
constexpr double KVW_CHIP_S = 0.128;  // one column per Op05 chip
constexpr size_t KVW_NOISE_SAMPLES = 65536;

// Noise power of the audio: the median of the squared samples (a beacon far
// below the noise hardly moves it) over the median of chi-square with one
// degree of freedom.
double kvw_noise_var(const float *x, int64_t n) {
    // Thins long audio to bound the work. 3,600,000 samples give step 54 and 66,667 values, which
    // just fit the 3,600,000 / 54 + 1 = 66,667 places allocated above the loop.
    size_t step = std::max<size_t>(1, size_t(n) / KVW_NOISE_SAMPLES);
    auto sq = kvp_alloc<float>(size_t(n) / step + 1);
    if (!sq) return 0.0;
    size_t m = 0;
    for (int64_t i = 0; i < n; i += int64_t(step)) sq[m++] = x[i] * x[i];
    // Only the middle element is needed, so a partial ordering replaces a full sort. n must be
    // above 0; the caller has already refused audio shorter than one chip.
    std::nth_element(sq.get(), sq.get() + m / 2, sq.get() + m);
    return double(sq[m / 2]) / 0.4549;
}

// Reads a file whole into *out.
bool kvw_slurp(const char *path, std::vector<uint8_t> *out) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t k;
    bool ok = true;
    try {
        while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + k);
    } catch (...) {
        // The exception is held back so that the file still gets closed; *out may then hold part
        // of the file.
        ok = false;
    }
    // fread returns 0 both at the end of the file and on an error, and only ferror tells them
    // apart.
    ok = ok && !std::ferror(f);
    std::fclose(f);
    return ok;
}

} // namespace

bool kvw_waterfall_available() { return true; }

// Cuts the newest audio from the block, sets up the view, pushes the samples through the chips
// into the canvas, converts the spots to picture time, and has the PNG written to a temporary file
// that is read back. *info is filled only on success, and its serial is left to the caller.
int kvw_waterfall_render(const kvext_block &b, const std::vector<kvdb_spot> &spots, double span_s,
                         std::vector<uint8_t> *png, kvw_waterfall_info *info, std::string *why) {
    png->clear();
    // Written as a negated comparison so that a NaN span is refused too.
    if (!b.samples || b.count <= 0 || b.rate < 4000 || !(span_s > 0)) {
        *why = "no audio";
        return -1;
    }
    const double rate = b.rate;
    // At 12000 samples/s a span of 300 s takes the last 3,600,000 samples. A block of 4,000,000 is
    // then read from sample 400,000, and t0_utc lies 33.3 s after the block's start.
    const int64_t n = std::min<int64_t>(b.count, int64_t(span_s * rate));
    const float *x = b.samples + (b.count - n);
    const double t0_utc = b.start_utc + double(b.count - n) / rate;
    // Samples per chip, rounded to a whole number. 12000/s gives L = 1536, over = 2 and rows of
    // 3.9 Hz; 4000/s gives L = 512, over = 4 and rows of 1.95 Hz.
    const int L = int(std::lround(KVW_CHIP_S * rate)), over = L <= 512 ? 4 : 2;
    if (n < L) {
        *why = "too little audio";
        return -1;
    }
    kvp_view v;
    v.width = KVW_WF_WIDTH;
    v.height = KVW_WF_HEIGHT;
    v.t0_s = 0.0;
    v.t1_s = double(n) / rate;
    v.col_s = double(L) / rate;
    v.row_hz = rate / (double(L) * over);
    // The searched band plus 50 Hz on either side, kept between 0 and half the sample rate: 1500
    // +/- 100 Hz shows 1350 to 1650 Hz.
    v.f_lo_hz = std::max(0.0, b.freq_hz - b.tol_hz - 50.0);
    v.f_hi_hz = std::min(rate / 2.0, b.freq_hz + b.tol_hz + 50.0);
    v.freq_axis = KVP_AXIS_AUDIO;
    v.utc_start_s = std::fmod(t0_utc, 86400.0);
    std::snprintf(v.title, sizeof v.title, "kavelstation: last %.0f s, %.0f +/- %.0f Hz", v.t1_s,
                  b.freq_hz, b.tol_hz);
    double var = kvw_noise_var(x, n);
    // Digital silence, a NaN or a failed allocation in kvw_noise_var ends up here; the tiny value
    // keeps the variance positive for the chips.
    if (!(var > 0)) var = 1e-12;

    kvp_canvas cv;
    kvp_chips chips;
    if (kvp_canvas_init(&cv, &v) != 0 || kvp_chips_init(&chips, &cv, rate, L, over, false, var) != 0) {
        kvp_canvas_free(&cv);
        *why = "cannot set up the picture (memory)";
        return -1;
    }
    double buf[4096];
    for (int64_t i = 0; i < n;) {
        int64_t k = std::min<int64_t>(n - i, 4096);
        // The samples are float and the chips take double, so they are converted in pieces of at
        // most 4096.
        for (int64_t j = 0; j < k; j++) buf[j] = x[i + j];
        kvp_chips_push(&chips, buf, nullptr, k);
        i += k;
    }
    std::vector<kvp_spot> marks;
    try {
        for (const kvdb_spot &s : spots) {
            kvp_spot m;
            // Spot times become seconds from the first sample shown, the same zero as v.t0_s.
            m.t0_s = s.t_utc - t0_utc;
            m.t1_s = s.t_end_utc - t0_utc;
            // The caller also passes spots of earlier cycles. In a 300 s picture one lasting from
            // -40 to 20 s stays, one that ended at -1 s is left out.
            if (m.t1_s < v.t0_s || m.t0_s > v.t1_s) continue;
            m.f_hz = s.audio_hz;
            m.drift_hz_s = s.drift_hz_s;
            m.snr_db = s.snr_db;
            m.deep = s.deep;
            std::snprintf(m.call, sizeof m.call, "%s", s.callsign.c_str());
            std::snprintf(m.proto, sizeof m.proto, "%s %s", s.protocol.c_str(), s.submode.c_str());
            std::snprintf(m.locator, sizeof m.locator, "%s", s.locator.c_str());
            marks.push_back(m);
        }
    } catch (...) {
        // Without memory for the marks the picture is drawn with no outlines.
        marks.clear();
    }

    const char *tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavelstation-wf-XXXXXX";
    // mkstemp writes the final name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        kvp_chips_free(&chips);
        kvp_canvas_free(&cv);
        *why = "cannot make a temporary file for the picture";
        return -1;
    }
    // Only the unique name is needed from here on, since the writer and kvw_slurp both open the
    // file by name.
    close(fd);
    int rc = kvp_write_png(&cv, marks.data(), int(marks.size()), nullptr, 0, name.data());
    bool ok = rc == 0 && kvw_slurp(name.data(), png);
    // Removed whether or not drawing and reading worked, so no cycle leaves a file behind.
    unlink(name.data());
    if (ok) {
        info->t0_utc = t0_utc;
        info->t1_utc = t0_utc + v.t1_s;
        info->f_lo_hz = v.f_lo_hz;
        info->f_hi_hz = v.f_hi_hz;
        info->width = v.width;
        info->height = v.height;
        // The layout belongs to the canvas and has to be copied before kvp_canvas_free.
        info->plot_x = cv.layout.plot_x;
        info->plot_y = cv.layout.plot_y;
        info->plot_w = cv.layout.plot_w;
        info->plot_h = cv.layout.plot_h;
    }
    kvp_chips_free(&chips);
    kvp_canvas_free(&cv);
    if (!ok) {
        *why = "cannot draw the picture";
        png->clear();
        return -1;
    }
    return 0;
}

#else

bool kvw_waterfall_available() { return false; }

int kvw_waterfall_render(const kvext_block &, const std::vector<kvdb_spot> &, double,
                         std::vector<uint8_t> *, kvw_waterfall_info *, std::string *why) {
    *why = "no waterfall in this build (needs cairo)";
    return -1;
}

#endif
