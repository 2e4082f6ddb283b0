// kavelsim, run as a program: chip patterns equal the encoders', headers are
// valid RIFF/RF64, levels give the requested SNR against the noise of the same
// settings, frames sit at their START and FREQ, drift and phase are right, and
// bad command lines exit with 2.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/kvkavel.h"
#include "core/kvcenc.h"
#include "input/iqread.h"
#include "input/wavread.h"
#include "kvtest/scratch.h"

#include <unistd.h>

namespace {

constexpr double kPi = 3.14159265358979323846;
const std::string kSim = KAVEL_BIN_DIR "/kavelsim";

// Names carry the process id: several builds of the suite may run on one machine.
std::string tmp(const std::string &name) {
    return kvtest::scratch(testing::TempDir() + "kavelsim_" + std::to_string(getpid()) + "_" + name);
}

// Runs kavelsim with args; returns the exit status and fills out with stdout.
int run(const std::string &args, std::string *out = nullptr) {
    std::string cmd = kSim + " " + args + (out ? "" : " >/dev/null") + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<unsigned char> file_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)),
                                      std::istreambuf_iterator<char>());
}

uint32_t u32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t u16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint64_t u64(const unsigned char *p) { return u32(p) | (uint64_t)u32(p + 4) << 32; }

// A recording read back: real samples in x, or I in x and Q in y.
struct rec {
    int rate = 0;
    std::vector<double> x, y;
};

bool read_rec(const std::string &path, bool iq, rec *r) {
    if (iq) {
        iq_data d;
        if (iq_read(path.c_str(), &d) != 0) return false;
        r->rate = (int)d.sample_rate;
        r->x.assign(d.i_samples.get(), d.i_samples.get() + d.count);
        r->y.assign(d.q_samples.get(), d.q_samples.get() + d.count);
        iq_free(&d);
    } else {
        wav_data d;
        if (wav_read(path.c_str(), &d) != 0) return false;
        r->rate = (int)d.sample_rate;
        r->x.assign(d.samples.get(), d.samples.get() + d.count);
        wav_free(&d);
    }
    return true;
}

// Mean power over samples [a, b): x^2, or I^2 + Q^2.
double mean_power(const rec &r, int64_t a, int64_t b) {
    double s = 0;
    for (int64_t i = a; i < b; i++) s += r.x[i] * r.x[i] + (r.y.empty() ? 0 : r.y[i] * r.y[i]);
    return s / (double)(b - a);
}

// Correlation amplitude of samples [a, b) with a tone at f Hz: for real input
// the cosine amplitude, for I/Q the complex amplitude of e^{j 2 pi f t}.
double tone_amp(const rec &r, int64_t a, int64_t b, double f) {
    std::complex<double> acc = 0;
    for (int64_t i = a; i < b; i++) {
        std::complex<double> z(r.x[i], r.y.empty() ? 0.0 : r.y[i]);
        acc += z * std::polar(1.0, -2 * kPi * f * (double)i / r.rate);
    }
    return std::abs(acc) / (double)(b - a) * (r.y.empty() ? 2.0 : 1.0);
}

std::vector<unsigned char> encode(const std::string &proto, const char *call, const char *loc) {
    std::vector<unsigned char> c(proto == "kvl" ? 321 : 239);
    int rc = proto == "opera" ? kvc_encode(call, c.data(), nullptr)
                              : kv_encode(proto == "kvs" ? 0 : 1, call, loc, c.data());
    if (rc != 0) c.clear();
    return c;
}

TEST(KavelSim, PrintsTheEncodersChips) {
    struct tcase {
        const char *proto, *call, *loc;
    };
    const tcase cases[] = {{"opera", "K1ABC", nullptr}, {"kvs", "G4XYZ", nullptr},
                           {"kvl", "DL1AB", "JO62qm"}, {"opera", "a0", nullptr},
                           {"kvl", "W1AW", "FN31"}};
    std::string args = "-p", expect;
    for (const tcase &t : cases) {
        std::vector<unsigned char> c = encode(t.proto, t.call, t.loc);
        ASSERT_FALSE(c.empty()) << t.proto << " " << t.call << ": encoder not available yet";
        for (unsigned char v : c) expect += v ? '1' : '0';
        expect += '\n';
        args += std::string(" -b ") + t.proto + ":" + t.call + (t.loc ? std::string(":") + t.loc : "") +
                "@0@1500@-20";
    }
    std::string out;
    const std::string path = tmp("print.wav");
    std::remove(path.c_str());
    EXPECT_EQ(run(args + " " + path, &out), 0);
    EXPECT_EQ(out, expect);
    EXPECT_TRUE(file_bytes(path).empty()) << "-p must not write a file";
    EXPECT_EQ(run(args, &out), 0) << "out.wav may be left out with -p";
    EXPECT_EQ(out, expect);
}

TEST(KavelSim, WritesValidHeaders) {
    struct tcase {
        const char *name, *flags;
        bool iq, rf64;
    };
    const tcase cases[] = {{"audio RIFF", "", false, false},
                           {"audio RF64", "-6", false, true},
                           {"I/Q RIFF", "-i", true, false},
                           {"I/Q RF64", "-i -6", true, true}};
    for (const tcase &t : cases) {
        SCOPED_TRACE(t.name);
        const std::string path = tmp("hdr.wav");
        ASSERT_EQ(run(std::string(t.flags) + " -r 8000 -n 1.5 -b opera:K1ABC@0@1000@0 " + path), 0);
        std::vector<unsigned char> f = file_bytes(path);
        ASSERT_GT(f.size(), 44u);
        EXPECT_EQ(memcmp(f.data(), t.rf64 ? "RF64" : "RIFF", 4), 0);
        EXPECT_EQ(memcmp(f.data() + 8, "WAVE", 4), 0);
        const unsigned align = t.iq ? 8 : 2;
        uint64_t riff = u32(f.data() + 4), data = 0, ds64_data = 0, ds64_riff = 0, frames = 0;
        size_t pos = 12, data_at = 0;
        bool fmt = false, ds64 = false;
        while (pos + 8 <= f.size() && !data_at) {
            const unsigned char *c = f.data() + pos;
            uint32_t size = u32(c + 4);
            if (!memcmp(c, "ds64", 4)) {
                EXPECT_EQ(pos, 12u) << "ds64 comes first";
                ASSERT_GE(size, 28u);
                ds64 = true;
                ds64_riff = u64(c + 8);
                ds64_data = u64(c + 16);
                frames = u64(c + 24);
            } else if (!memcmp(c, "fmt ", 4)) {
                fmt = true;
                ASSERT_GE(size, 16u);
                EXPECT_EQ(u16(c + 8), t.iq ? 3 : 1);
                EXPECT_EQ(u16(c + 10), t.iq ? 2 : 1);
                EXPECT_EQ(u32(c + 12), 8000u);
                EXPECT_EQ(u32(c + 16), 8000u * align);
                EXPECT_EQ(u16(c + 20), align);
                EXPECT_EQ(u16(c + 22), t.iq ? 32 : 16);
            } else if (!memcmp(c, "data", 4)) {
                data = size;
                data_at = pos + 8;
                break;
            }
            pos += 8 + size + (size & 1);
        }
        ASSERT_TRUE(fmt);
        ASSERT_NE(data_at, 0u);
        EXPECT_EQ(ds64, t.rf64);
        if (t.rf64) {
            EXPECT_EQ(riff, 0xFFFFFFFFu);
            EXPECT_EQ(data, 0xFFFFFFFFu);
            EXPECT_EQ(ds64_riff, f.size() - 8);
            EXPECT_EQ(frames, 12000u);
            data = ds64_data;
        } else {
            EXPECT_EQ(riff, f.size() - 8);
        }
        EXPECT_EQ(data, 12000u * align);
        EXPECT_EQ(data_at + data, f.size());
        // The project's readers take it (the WAV reader knows RIFF PCM only).
        if (t.iq || !t.rf64) {
            rec r;
            ASSERT_TRUE(read_rec(path, t.iq, &r));
            EXPECT_EQ(r.rate, 8000);
            EXPECT_EQ(r.x.size(), 12000u);
        }
    }
}

TEST(KavelSim, LevelsGiveTheRequestedSnr) {
    // Signal power measured in a noise-free file against the noise of a
    // noise-only file with the same settings, both referred to 2500 Hz.
    struct tcase {
        const char *name, *signal, *flags;
        bool iq;
        double start, seconds, snr;  // frame start and length (whole file for -C)
    };
    const tcase cases[] = {
        {"OPERA audio", "-b opera:K1ABC@1@1500@-15", "-r 12000 -n 34", false, 1, 61.184 / 2, -15},
        {"KAVEL L audio, Op1", "-b kvl:K1ABC:JN48@2@900@-20", "-m 1 -r 8000 -n 85", false, 2,
         321 * 0.256, -20},
        {"KAVEL S I/Q", "-b kvs:K1ABC@0.5@-3000@-10", "-i -r 48000 -n 32", true, 0.5,
         239 * 0.128, -10},
        {"KAVEL L I/Q", "-b kvl:G4ABC:IO91@0@5000@3", "-i -r 24000 -n 42", true, 0, 321 * 0.128, 3},
        {"steady carrier audio", "-C 1234@-6", "-r 8000 -n 5", false, 0, 5, -6},
        {"steady carrier I/Q", "-C -777@12", "-i -r 16000 -n 5", true, 0, 5, 12},
    };
    for (const tcase &t : cases) {
        SCOPED_TRACE(t.name);
        const std::string sig = tmp("sig.wav"), noi = tmp("noise.wav");
        ASSERT_EQ(run(std::string(t.flags) + " -q -R 0 " + t.signal + " " + sig), 0);
        ASSERT_EQ(run(std::string(t.flags) + " -s 5 " + noi), 0);
        rec s, n;
        ASSERT_TRUE(read_rec(sig, t.iq, &s));
        ASSERT_TRUE(read_rec(noi, t.iq, &n));
        const double fs = s.rate;
        int64_t a = std::llround(t.start * fs), b = std::llround((t.start + t.seconds) * fs);
        ASSERT_LE(b, (int64_t)s.x.size());
        double p_sig = mean_power(s, a, b);
        double p_noise = mean_power(n, 0, (int64_t)n.x.size());
        double n2500 = p_noise * 2500.0 / (t.iq ? fs : fs / 2);
        EXPECT_NEAR(10 * std::log10(p_sig / n2500), t.snr, 0.05);
        // Noise at about 0.03 of full scale: headroom for 16-bit audio.
        EXPECT_NEAR(std::sqrt(p_noise), 0.03, 0.0006);
    }
}

TEST(KavelSim, FrameSitsAtStartAndFrequency) {
    struct tcase {
        const char *name, *proto, *call, *loc, *flags;
        bool iq;
        double start, freq, mode;
    };
    const tcase cases[] = {
        {"OPERA audio", "opera", "K1ABC", nullptr, "-r 8000 -n 40", false, 3.3, 1234.5, 0.5},
        {"KAVEL L audio Op1", "kvl", "K1ABC", "JN48", "-m 1 -r 8000 -n 90", false, 4, 700, 1},
        {"KAVEL S I/Q below centre", "kvs", "G4XYZ", nullptr, "-i -r 16000 -n 35", true, 1.1,
         -2345, 0.5},
        {"OPERA begun before the file", "opera", "K1ABC", nullptr, "-r 8000 -n 30", false, -10.0,
         1500, 0.5},
    };
    for (const tcase &t : cases) {
        SCOPED_TRACE(t.name);
        std::vector<unsigned char> chips = encode(t.proto, t.call, t.loc);
        ASSERT_FALSE(chips.empty());
        const std::string path = tmp("pos.wav");
        char spec[160];
        snprintf(spec, sizeof spec, "-b %s:%s%s%s@%g@%g@0", t.proto, t.call, t.loc ? ":" : "",
                 t.loc ? t.loc : "", t.start, t.freq);
        ASSERT_EQ(run(std::string(t.flags) + " -q " + spec + " " + path), 0);
        rec r;
        ASSERT_TRUE(read_rec(path, t.iq, &r));
        const double fs = r.rate, chip = 0.256 * t.mode, ramp = 0.005;
        // Silence before the frame.
        if (t.start > 0) {
            EXPECT_LT(mean_power(r, 0, std::llround(t.start * fs) - 1), 1e-9);
        }
        double on_amp = 0;
        int checked = 0;
        for (size_t k = 0; k < chips.size(); k++) {
            int64_t a = std::llround((t.start + k * chip + ramp) * fs) + 1;
            int64_t b = std::llround((t.start + (k + 1) * chip) * fs) - 1;
            if (a < 0 || b > (int64_t)r.x.size()) continue;
            double amp = tone_amp(r, a, b, t.freq);
            if (chips[k] && on_amp == 0) on_amp = amp;
            if (chips[k]) {
                EXPECT_NEAR(amp, on_amp, 0.02 * on_amp) << "chip " << k;
                // The same chip holds nothing 40 Hz away or at the mirror frequency.
                EXPECT_LT(tone_amp(r, a, b, t.freq + 40), 0.05 * on_amp) << "chip " << k;
                if (t.iq) {
                    EXPECT_LT(tone_amp(r, a, b, -t.freq), 0.05 * on_amp) << "chip " << k;
                }
            } else {
                EXPECT_LT(amp, 0.01 * on_amp + 1e-6) << "chip " << k;
            }
            checked++;
        }
        EXPECT_GT(checked, t.start < 0 ? 100 : 230);
        EXPECT_GT(on_amp, 0.0);
    }
}

TEST(KavelSim, DriftIsLinearAboutTheFrameCentre) {
    // I/Q: the frequency is the phase step between neighbouring samples, read
    // in the steady middle of every ON chip; it must also never jump (continuous phase).
    const std::string path = tmp("drift.wav");
    const double start = 1.0, f0 = 1000, drift = 60;  // Hz/min: 1 Hz/s
    ASSERT_EQ(run("-i -r 16000 -n 34 -q -b kvs:K1ABC@1@1000@0@60 " + path), 0);
    rec r;
    ASSERT_TRUE(read_rec(path, true, &r));
    std::vector<unsigned char> chips = encode("kvs", "K1ABC", nullptr);
    ASSERT_FALSE(chips.empty());
    const double fs = r.rate, chip = 0.128, tc = start + 239 * chip / 2;
    double worst = 0;
    for (size_t k = 0; k < chips.size(); k++) {
        if (!chips[k]) continue;
        int64_t a = std::llround((start + k * chip + 0.006) * fs);
        int64_t b = std::llround((start + (k + 1) * chip) * fs) - 2;
        for (int64_t i = a; i < b; i++) {
            std::complex<double> z0(r.x[i], r.y[i]), z1(r.x[i + 1], r.y[i + 1]);
            double f = std::arg(z1 * std::conj(z0)) * fs / (2 * kPi);
            double want = f0 + drift / 60 * ((i + 0.5) / fs - tc);
            worst = std::max(worst, std::fabs(f - want));
        }
    }
    EXPECT_LT(worst, 0.01) << "Hz";

    // Audio: the best-matching tone of the first and last ON chips.
    ASSERT_EQ(run("-r 8000 -n 34 -q -R 0 -b opera:K1ABC@1@1500@0@-60 " + path), 0);
    rec a;
    ASSERT_TRUE(read_rec(path, false, &a));
    auto peak = [&](size_t k) {
        int64_t s = std::llround((1 + k * 0.128) * 8000), e = s + 1024;
        double best = 0, fb = 0;
        for (double f = 1470; f <= 1530; f += 0.05) {
            double v = tone_amp(a, s, e, f);
            if (v > best) best = v, fb = f;
        }
        return fb;
    };
    // Chip 0 is always ON, and so is the last chip of this frame or the one before it.
    std::vector<unsigned char> oc = encode("opera", "K1ABC", nullptr);
    size_t last = oc[238] ? 238 : 237;
    double t0 = 0.064 - 239 * 0.128 / 2, t1 = (last + 0.5) * 0.128 - 239 * 0.128 / 2;
    EXPECT_NEAR(peak(0), 1500 - t0, 1.0);
    EXPECT_NEAR(peak(last), 1500 - t1, 1.0);
}

TEST(KavelSim, NoiseIsSeeded) {
    const std::string a = tmp("n1.wav"), b = tmp("n2.wav"), c = tmp("n3.wav");
    ASSERT_EQ(run("-n 2 -s 42 " + a), 0);
    ASSERT_EQ(run("-n 2 -s 42 " + b), 0);
    ASSERT_EQ(run("-n 2 -s 43 " + c), 0);
    EXPECT_EQ(file_bytes(a), file_bytes(b));
    EXPECT_NE(file_bytes(a), file_bytes(c));
    // Known first samples of seed 1: the generator is portable, the files must not change.
    ASSERT_EQ(run("-n 0.01 -s 1 " + a), 0);
    rec r;
    ASSERT_TRUE(read_rec(a, false, &r));
    ASSERT_EQ(r.x.size(), 120u);
    const double first[8] = {-39, -380, -245, 675, -54, -782, 984, 1905};
    for (int i = 0; i < 8; i++) EXPECT_EQ(r.x[i] * 32768, first[i]) << i;
}

TEST(KavelSim, AudioClipsInsteadOfWrapping) {
    const std::string path = tmp("clip.wav");
    std::string err;
    // +40 dB in 2500 Hz at 8000 Hz: amplitude about 3.4 x full scale.
    ASSERT_EQ(run("-r 8000 -n 1 -q -C 1000@40 " + path), 0);
    rec r;
    ASSERT_TRUE(read_rec(path, false, &r));
    int rails = 0;
    for (size_t i = 0; i < r.x.size(); i++) {
        double ideal = std::cos(2 * kPi * 1000 * (double)i / 8000);
        if (std::fabs(ideal) > 0.5) {
            EXPECT_EQ(r.x[i], ideal > 0 ? 32767.0 / 32768 : -1.0) << i;
            rails++;
        }
    }
    EXPECT_GT(rails, 1000);
}

// Runs kavelsim with args; returns the exit status and fills err with stderr.
int run_err(const std::string &args, std::string *err) {
    FILE *p = popen((kSim + " " + args + " 2>&1 >/dev/null").c_str(), "r");
    if (!p) return -1;
    err->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) err->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Values drawn from ranges: within them, fixed by the seed, listed by -L in the
// form of the options that render the same recording, and without effect on the noise.
TEST(KavelSim, RangesDrawnFromTheSeedAndListed) {
    const std::string a = tmp("r1.wav"), b = tmp("r2.wav"), c = tmp("r3.wav");
    const std::string opts =
        " -n 3 -b kvs:K1ABC@-1~2@1000~1100@-20~-10 -C 1500~1600@0~5 -K 900~950@-3~0@0.1~0.3 ";
    std::string list1, list2, list3;
    ASSERT_EQ(run_err("-s 5 -L" + opts + a, &list1), 0);
    ASSERT_EQ(run_err("-s 5 -L" + opts + b, &list2), 0);
    ASSERT_EQ(run_err("-s 6 -L" + opts + c, &list3), 0);
    EXPECT_EQ(list1, list2);
    EXPECT_NE(list1, list3);
    EXPECT_EQ(file_bytes(a), file_bytes(b));
    double st, f, snr, dr, cf, cs, kf, ks, kslot;
    ASSERT_EQ(sscanf(list1.c_str(), "-b kvs:K1ABC@%lf@%lf@%lf@%lf\n-C %lf@%lf\n-K %lf@%lf@%lf", &st,
                     &f, &snr, &dr, &cf, &cs, &kf, &ks, &kslot),
              9)
        << list1;
    EXPECT_TRUE(st >= -1 && st <= 2 && f >= 1000 && f <= 1100 && snr >= -20 && snr <= -10) << list1;
    EXPECT_EQ(dr, 0);
    EXPECT_TRUE(cf >= 1500 && cf <= 1600 && cs >= 0 && cs <= 5) << list1;
    EXPECT_TRUE(kf >= 900 && kf <= 950 && ks >= -3 && ks <= 0 && kslot >= 0.1 && kslot <= 0.3)
        << list1;
    // The listed -b and -C options render the frame and carrier again (no -K: its
    // slot grid is drawn too); against the signals alone the difference is rounding.
    std::string fixed;
    for (size_t p = 0, e; (e = list1.find('\n', p)) != std::string::npos; p = e + 1)
        if (list1.compare(p, 3, "-K ") != 0) fixed += " " + list1.substr(p, e - p);
    const std::string d1 = tmp("r4.wav"), d2 = tmp("r5.wav");
    ASSERT_EQ(run("-q -s 5 -n 3 -b kvs:K1ABC@-1~2@1000~1100@-20~-10 -C 1500~1600@0~5 " + d1), 0);
    ASSERT_EQ(run("-q -s 5 -n 3" + fixed + " " + d2), 0);
    rec r1, r2;
    ASSERT_TRUE(read_rec(d1, false, &r1));
    ASSERT_TRUE(read_rec(d2, false, &r2));
    ASSERT_EQ(r1.x.size(), r2.x.size());
    double worst = 0;
    for (size_t i = 0; i < r1.x.size(); i++) worst = std::max(worst, std::fabs(r1.x[i] - r2.x[i]));
    EXPECT_LE(worst, 2.0 / 32768) << fixed;
    // Ranged signals leave the white noise as it was: only the signals differ.
    const std::string n1 = tmp("r6.wav"), n2 = tmp("r7.wav");
    ASSERT_EQ(run("-s 5 -n 1 " + n1), 0);
    ASSERT_EQ(run("-s 5 -n 1 -b opera:K1ABC@0~0.5@1000~1100@-200~-199 " + n2), 0);
    EXPECT_EQ(file_bytes(n1), file_bytes(n2));
}

// -e: the frame again every PERIOD s on the same carrier, each copy listed by -L
// with its own start (the drawn start moved by whole periods), silence between.
TEST(KavelSim, FramesRepeatOnTheirPeriod) {
    const std::string path = tmp("repeat.wav");
    std::string list;
    ASSERT_EQ(run_err("-q -L -s 4 -r 8000 -n 200 -e 3@61.5 -b opera:K1ABC@1~3@1000@0@6 " + path,
                      &list),
              0);
    double st[3], f[3], snr[3], dr[3];
    ASSERT_EQ(sscanf(list.c_str(),
                     "-b opera:K1ABC@%lf@%lf@%lf@%lf\n-b opera:K1ABC@%lf@%lf@%lf@%lf\n"
                     "-b opera:K1ABC@%lf@%lf@%lf@%lf\n",
                     &st[0], &f[0], &snr[0], &dr[0], &st[1], &f[1], &snr[1], &dr[1], &st[2], &f[2],
                     &snr[2], &dr[2]),
              12)
        << list;
    EXPECT_TRUE(st[0] >= 1 && st[0] <= 3) << list;
    std::vector<unsigned char> chips = encode("opera", "K1ABC", nullptr);
    rec r;
    ASSERT_TRUE(read_rec(path, false, &r));
    const double fs = r.rate, chip = 0.128, ramp = 0.005;
    double first_on = 0;
    for (int j = 0; j < 3; j++) {
        SCOPED_TRACE(j);
        EXPECT_NEAR(st[j], st[0] + 61.5 * j, 1e-6);
        EXPECT_EQ(f[j], 1000);
        EXPECT_EQ(dr[j], 6);
        EXPECT_EQ(snr[j], 0);
        // Every ON chip at its level and drifting carrier, every OFF chip empty.
        for (size_t k = 0; k < chips.size(); k++) {
            const double t0 = st[j] + k * chip;
            const int64_t a = std::llround((t0 + ramp) * fs) + 1;
            const int64_t b = std::llround((t0 + chip) * fs) - 1;
            const double fk = 1000 + 6.0 / 60 * (t0 + 0.5 * chip - (st[j] + 0.5 * 239 * chip));
            const double amp = tone_amp(r, a, b, fk);
            if (!chips[k]) {
                EXPECT_LT(amp, 0.02 * (first_on + 1e-3)) << "chip " << k;
                continue;
            }
            if (first_on == 0) first_on = amp;
            EXPECT_NEAR(amp, first_on, 0.03 * first_on) << "chip " << k;
        }
        // Nothing from the frame's end to the next frame's start.
        const double end = st[j] + 239 * chip;
        const double next = j < 2 ? st[j + 1] : 200.0;
        EXPECT_LT(mean_power(r, std::llround(end * fs) + 2, std::llround(next * fs) - 2), 1e-9);
    }
    EXPECT_GT(first_on, 0.0);
}

// A keyed carrier holds its level or silence through each slot, ON about half
// the slots, at its frequency and ON power.
TEST(KavelSim, KeyedCarrierFollowsItsSlots) {
    const std::string path = tmp("keyed.wav");
    ASSERT_EQ(run("-q -r 8000 -n 20 -R 0 -K 1000@10@0.25 -s 3 " + path), 0);
    rec r;
    ASSERT_TRUE(read_rec(path, false, &r));
    // ON amplitude for +10 dB in 2500 Hz at 8000 Hz (noise RMS 0.03 over 4000 Hz).
    const double amp = std::sqrt(2 * 10 * 0.03 * 0.03 * 2500.0 / 4000.0);
    // Slots of 2000 samples on a grid of unknown offset: 20 ms blocks lie inside one
    // slot, or straddle one edge, so each is silent, full or split.
    int on = 0, off = 0, split = 0;
    for (int64_t a = 0; a + 160 <= (int64_t)r.x.size(); a += 160) {
        const double p = mean_power(r, a, a + 160);
        if (p < 1e-9) off++;
        else if (std::fabs(std::sqrt(2 * p) - amp) < 0.02 * amp) on++;
        else split++;
    }
    EXPECT_GT(on, 300);
    EXPECT_GT(off, 300);
    EXPECT_LE(split, 80 + 2);  // at most one block per slot edge
    // The ON stretches carry the tone at 1000 Hz.
    int64_t a = 0;
    while (a + 160 <= (int64_t)r.x.size() && mean_power(r, a, a + 160) < 1e-9) a += 160;
    EXPECT_NEAR(tone_amp(r, a + 160, a + 320, 1000), amp, 0.05 * amp);
}

// Bursts: Poisson times at the requested rate, each of its length and level above
// the white noise, added on top of the same white noise.
TEST(KavelSim, ImpulsiveBurstsHaveTheirRateLengthAndLevel) {
    const std::string q = tmp("burst_q.wav"), with = tmp("burst_n.wav"), without = tmp("plain.wav");
    ASSERT_EQ(run("-q -r 8000 -n 30 -I 20@4@10 -s 9 " + q), 0);
    rec r;
    ASSERT_TRUE(read_rec(q, false, &r));
    int bursts = 0;
    int64_t i = 0;
    const int64_t n = (int64_t)r.x.size();
    double energy = 0, samples = 0;
    while (i < n) {
        if (r.x[i] == 0 && (i + 1 >= n || r.x[i + 1] == 0)) {
            i++;
            continue;
        }
        int64_t e = i;
        while (e < n && (r.x[e] != 0 || (e + 1 < n && r.x[e + 1] != 0))) e++;
        const int64_t len = e - i;
        // 10 ms = 80 samples; back-to-back bursts may merge.
        if (len <= 82) {
            EXPECT_GE(len, 70) << "at sample " << i;
            energy += mean_power(r, i, e) * (double)len;
            samples += (double)len;
        }
        bursts++;
        i = e;
    }
    EXPECT_GT(bursts, 85);  // 120 expected
    EXPECT_LT(bursts, 155);
    // 20 dB above the white noise (RMS 0.03): variance 0.09 (16-bit rounding aside).
    EXPECT_NEAR(energy / samples, 0.09, 0.01);
    ASSERT_EQ(run("-r 8000 -n 30 -I 20@4@10 -s 9 " + with), 0);
    ASSERT_EQ(run("-r 8000 -n 30 -s 9 " + without), 0);
    rec a, b;
    ASSERT_TRUE(read_rec(with, false, &a));
    ASSERT_TRUE(read_rec(without, false, &b));
    int64_t same = 0;
    for (int64_t k = 0; k < n; k++)
        if (r.x[k] == 0) same += a.x[k] == b.x[k];
        else same++;
    // (a burst sample that rounds to 0 looks like a gap: a few may differ)
    EXPECT_GE(same, n - 5) << "outside the bursts the noise is that of the same seed without -I";
}

TEST(KavelSim, BadCommandLines) {
    const std::string out = tmp("bad.wav");
    struct tcase {
        const char *args;
        int status;
    };
    const tcase cases[] = {
        {"", 2},
        {"-x OUT", 2},
        {"-qx OUT", 2},
        {"OUT OUT2", 2},
        {"-m", 2},
        {"-m 3 OUT", 2},
        {"-m Op3 OUT", 2},
        {"-r 7999 OUT", 2},
        {"-r 48001 OUT", 2},
        {"-i -r 400001 OUT", 2},
        {"-r 12k OUT", 2},
        {"-n 0 OUT", 2},
        {"-n -5 OUT", 2},
        {"-n abc OUT", 2},
        {"-n inf OUT", 2},
        {"-n nan OUT", 2},
        {"-n 1e30 OUT", 2},
        {"-i -r 400000 -n 3000 OUT", 2},  // beyond 4 GiB without -6
        {"-s -1 OUT", 2},
        {"-s x1 OUT", 2},
        {"-R -0.001 OUT", 2},
        {"-R 0.2 OUT", 2},  // longer than an Op05 chip
        {"-b foo:K1ABC@0@1500@-20 OUT", 2},
        {"-b opera:K1ABC@0@1500 OUT", 2},
        {"-b opera:K1ABC@0@1500@-20@1@2 OUT", 2},
        {"-b opera:K1ABC:JN48@0@1500@-20 OUT", 2},
        {"-b kvl:K1ABC@0@1500@-20 OUT", 2},
        {"-b kvl:K1ABC:ZZ99@0@1500@-20 OUT", 2},
        {"-b opera:K1/ABC@0@1500@-20 OUT", 2},
        {"-b opera:TOOLONGCALL@0@1500@-20 OUT", 2},
        {"-b opera:@0@1500@-20 OUT", 2},
        {"-b opera:K1ABC@x@1500@-20 OUT", 2},
        {"-P OUT", 2},
        {"-P -1 OUT", 2},
        {"-P 2@-1 OUT", 2},
        {"-P 2@51 OUT", 2},
        {"-P 2@ OUT", 2},
        {"-P x@1 OUT", 2},
        {"-b opera:K1ABC@0@7000@-20 OUT", 2},   // above RATE/2 of audio
        {"-b opera:K1ABC@0@-100@-20 OUT", 2},   // negative audio frequency
        {"-b opera:K1ABC@0@10@-20@-60 OUT", 2}, // drifts below 0 Hz
        {"-b opera:K1ABC@0@1500@nan OUT", 2},
        {"-b opera:K1ABC@0@1500@1e6 OUT", 2},
        {"-i -r 8000 -b kvs:K1ABC@0@-4100@-20 OUT", 2},
        {"-C 1500 OUT", 2},
        {"-C 0@0 OUT", 2},
        {"-C 1500@x OUT", 2},
        {"-C 1600~1500@0 OUT", 2},  // range upside down
        {"-C 1500~@0 OUT", 2},
        {"-b opera:K1ABC@0~x@1500@-20 OUT", 2},
        {"-b opera:K1ABC@0@7000~8000@-20 OUT", 2},  // every draw leaves the band
        {"-K 1500 OUT", 2},
        {"-K 1500@0@0 OUT", 2},  // slot of 0 s
        {"-K 1500@0@1@2 OUT", 2},
        {"-K 7000@0 OUT", 2},
        {"-I 20 OUT", 2},
        {"-I 20@-1 OUT", 2},
        {"-I 20@2@0 OUT", 2},
        {"-I 20@2000 OUT", 2},
        {"-I 200@2 OUT", 2},
        {"-e 3 OUT", 2},
        {"-e 0@60 OUT", 2},
        {"-e 1001@60 OUT", 2},
        {"-e 2@x OUT", 2},
        {"-e 2@-60 OUT", 2},
        {"-e x@60 OUT", 2},
        {"-e 2@30 -b opera:K1ABC@0@1500@-20 OUT", 2},  // shorter than an Op05 frame
        {"-e 2@31 -b opera:K1ABC@0@1500@-20 -n 1 OUT", 0},
        {"-K 1500@0@0.5 -I 10~35@2@1~20 -L -n 1 OUT", 0},
        {"-h", 0},
        {"-b opera:K1ABC@0@1500@-20 -p", 0},
        {"-n 1 /nonexistent-dir/x.wav", 1},
    };
    for (const tcase &t : cases) {
        std::string args = t.args;
        for (size_t p; (p = args.find("OUT")) != std::string::npos;) args.replace(p, 3, out);
        EXPECT_EQ(run(args), t.status) << args;
    }
    std::string usage;
    EXPECT_EQ(run("-h", &usage), 0);
    for (const char *word : {"Usage: kavelsim", "-b PROTO:CALL[:LOC]@START@FREQ@SNR[@DRIFT]",
                             "-C FREQ@SNR", "-m MODE", "-r RATE", "-n SECONDS", "-s SEED", "-i",
                             "-6", "-R SECONDS", "-q", "-p", "-h", "-K FREQ@SNR[@SECONDS]",
                             "-I LEVEL@RATE[@MS]", "-L", "LO~HI", "-e COUNT@PERIOD"})
        EXPECT_NE(usage.find(word), std::string::npos) << word;
}

}  // namespace

// -P: the complex gain of every ON chip of a noiseless I/Q frame, against the same
// frame without phase noise; the walk's coherence and the fading's spread and power
// are read from their statistics over a few seeds.
TEST(KavelSim, PhaseNoiseHasItsCoherenceAndSpread) {
    const std::string path = tmp("phase.wav");
    const double start = 1.0, chip = 0.128;
    std::vector<unsigned char> chips = encode("kvs", "K1ABC", nullptr);
    ASSERT_FALSE(chips.empty());
    // Gain of every chip (0 where OFF), measured over the steady middle of the chip.
    auto gains = [&](const std::string &extra, std::vector<std::complex<double>> *g) {
        if (run("-i -r 8000 -n 33 -q -b kvs:K1ABC@1@1000@0 " + extra + " " + path) != 0) return false;
        rec r;
        if (!read_rec(path, true, &r)) return false;
        g->assign(chips.size(), 0.0);
        for (size_t k = 0; k < chips.size(); k++) {
            if (!chips[k]) continue;
            const int64_t a = std::llround((start + k * chip + 0.01) * r.rate);
            const int64_t b = std::llround((start + (k + 1) * chip - 0.01) * r.rate);
            std::complex<double> acc = 0;
            for (int64_t i = a; i < b; i++)
                acc += std::complex<double>(r.x[i], r.y[i]) * std::polar(1.0, -2 * kPi * 1000 * i / r.rate);
            (*g)[k] = acc;
        }
        return true;
    };
    std::vector<std::complex<double>> ref;
    ASSERT_TRUE(gains("", &ref));
    struct tcase {
        const char *opt;
        double lag_s;           // lag of the correlation
        double corr_lo, corr_hi;  // mean of Re(g(t + lag) g*(t)) / mean |g|^2
        double pow_lo, pow_hi;  // mean |g|^2
        double kurt_lo, kurt_hi;  // mean |g|^4 / (mean |g|^2)^2: 1 steady, 2 Rayleigh
    };
    const tcase cases[] = {
        {"-P 0", 2.0, 0.999, 1.001, 0.999, 1.001, 0.999, 1.001},  // phase-stable: as without -P
        // exp(-1/2) = 0.61; a level that stays, less the walk within each chip
        {"-P 2", 1.0, 0.48, 0.74, 0.95, 1.001, 0.999, 1.05},
        {"-P 2", 4.0, 0.0, 0.3, 0.95, 1.001, 0.999, 1.05},  // exp(-2) = 0.14
        {"-P 0@1", 0.384, 0.4, 0.85, 0.75, 1.25, 1.5, 2.6},       // exp(-2 pi^2 0.5^2 lag^2) = 0.48
    };
    for (const tcase &c : cases) {
        double corr = 0, pw = 0, p4 = 0, cn = 0, n = 0;
        for (int seed = 1; seed <= 6; seed++) {
            std::vector<std::complex<double>> g;
            ASSERT_TRUE(gains(std::string(c.opt) + " -s " + std::to_string(seed), &g)) << c.opt;
            const size_t lag = (size_t)std::llround(c.lag_s / chip);
            for (size_t k = 0; k < g.size(); k++) {
                if (!chips[k]) continue;
                const std::complex<double> u = g[k] / ref[k];
                pw += std::norm(u);
                p4 += std::norm(u) * std::norm(u);
                n++;
                if (k + lag < g.size() && chips[k + lag]) {
                    corr += (g[k + lag] / ref[k + lag] * std::conj(u)).real();
                    cn++;
                }
            }
        }
        pw /= n;
        EXPECT_GE(pw, c.pow_lo) << c.opt;
        EXPECT_LE(pw, c.pow_hi) << c.opt;
        EXPECT_GE(corr / cn / pw, c.corr_lo) << c.opt << " lag " << c.lag_s;
        EXPECT_LE(corr / cn / pw, c.corr_hi) << c.opt << " lag " << c.lag_s;
        EXPECT_GE(p4 / n / (pw * pw), c.kurt_lo) << c.opt;
        EXPECT_LE(p4 / n / (pw * pw), c.kurt_hi) << c.opt;
    }
}
