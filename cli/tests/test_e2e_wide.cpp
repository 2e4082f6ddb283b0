// End-to-end tests of wideband decoding: an SSB channel with beacons from 300 to
// 2700 Hz, and a 100 kHz I/Q capture with ten beacons of mixed protocols and a
// steady carrier; kavelsim makes the recordings, kaveld scans and decodes them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KAVEL_E2E_LIGHT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVEL_E2E_LIGHT 1
#endif
#endif
#ifndef KAVEL_E2E_LIGHT
#define KAVEL_E2E_LIGHT 0
#endif

namespace {

namespace fs = std::filesystem;

// One spot line of kaveld, with the refined values of its diagnostics line.
struct Spot {
    std::string call, proto, sub, loc;
    double snr = 0, dt = 0, df = 0;
    bool deep = false;
    bool precise = false;  // the values below come from the diagnostics
    double t = 0, f = 0, psnr = 0;
};

struct Result {
    int status = -1;
    std::vector<Spot> spots;
    std::string diag;
};

class E2E : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kavel-e2e-XXXXXX";
        const char *d = mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        dir_ = d;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Runs kavelsim; the recording must be written.
    void simulate(const std::string &args, const std::string &out) {
        std::string cmd = std::string(KAVEL_BIN_DIR) + "/kavelsim " + args + " " + out;
        int st = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << cmd;
    }

    // Runs kaveld -D -T 000000 with the arguments and parses what it prints.
    Result decode(const std::string &args, const std::string &file) {
        Result r;
        std::string err = file + ".stderr";
        std::string cmd = std::string(KAVEL_BIN_DIR) + "/kaveld -D -T 000000 " + args + " " +
                          file + " 2>" + err;
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) return r;
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (FILE *e = std::fopen(err.c_str(), "rb")) {
            while ((n = fread(buf, 1, sizeof buf, e)) > 0) r.diag.append(buf, n);
            std::fclose(e);
        }
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream w(line);
            Spot s;
            std::string time, colon, extra;
            if (!(w >> time >> s.snr >> s.dt >> s.df >> s.proto >> s.sub >> colon >> s.call))
                continue;
            while (w >> extra) {
                if (extra == "*")
                    s.deep = true;
                else
                    s.loc = extra;
            }
            refine_from_diag(r.diag, &s);
            r.spots.push_back(s);
        }
        return r;
    }

    // Takes the refined start, frequency and SNR of a spot from its diagnostics line.
    static void refine_from_diag(const std::string &diag, Spot *s) {
        std::istringstream lines(diag);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("[duplicate]") != std::string::npos) continue;
            const char *t = nullptr;
            bool match = false;
            if (line.rfind("Candidate ", 0) == 0 &&
                line.find(" : " + s->call + " (rank ") != std::string::npos) {
                t = std::strstr(line.c_str(), "-> refined t=");
                if (t) t += std::strlen("-> refined");
                match = true;
            } else if ((line.rfind("KAVEL-S candidate ", 0) == 0 ||
                        line.rfind("KAVEL-L candidate ", 0) == 0) &&
                       line.find(" : " + s->call + " ") != std::string::npos &&
                       line.find("SNR ") != std::string::npos) {
                t = std::strstr(line.c_str(), " t=");
                match = true;
            } else if (line.rfind("Deep hit " + s->call + ": ", 0) == 0) {
                t = std::strstr(line.c_str(), "-> refined t=");
                if (t) t += std::strlen("-> refined");
                match = true;
            }
            if (!match || !t) continue;
            const char *snr = std::strstr(t, "SNR ");
            double tt, ff, ss;
            if (std::sscanf(t, " t=%lf s f=%lf Hz", &tt, &ff) == 2 && snr &&
                std::sscanf(snr, "SNR %lf", &ss) == 1) {
                s->precise = true;
                s->t = tt;
                s->f = ff;
                s->psnr = ss;
                return;
            }
        }
    }

    std::string dir_;
};

std::string fmt(const char *f, double a) {
    char b[64];
    std::snprintf(b, sizeof b, f, a);
    return b;
}

std::string listing(const Result &r) {
    std::string s = "status " + std::to_string(r.status) + "\n";
    for (const Spot &p : r.spots)
        s += p.proto + " " + p.sub + " " + p.call + " " + p.loc + (p.deep ? " *" : "") +
             " dt=" + fmt("%.3f", p.precise ? p.t : p.dt) +
             " df=" + fmt("%.2f", p.precise ? p.f : p.df) +
             " snr=" + fmt("%.1f", p.precise ? p.psnr : p.snr) + "\n";
    return s;
}

const Spot *find(const Result &r, const std::string &call) {
    for (const Spot &s : r.spots)
        if (s.call == call) return &s;
    return nullptr;
}

// A simulated frame: kavelsim -b text and the values the decode must give back.
struct Frame {
    std::string proto;  // opera | kvs | kvl
    std::string call, loc;
    double start, freq, snr, drift;
    std::string arg() const {
        std::string a = "-b " + proto + ":" + call + (loc.empty() ? "" : ":" + loc) + "@" +
                        fmt("%.4f", start) + "@" + fmt("%.3f", freq) + "@" + fmt("%.2f", snr);
        if (drift != 0) a += "@" + fmt("%.3f", drift);
        return a;
    }
    std::string printed_proto() const { return proto == "opera" ? "OPERA" : "KAVEL"; }
};

// Checks one decoded frame: callsign, protocol, locator, start, carrier and SNR.
void expect_frame(const Result &r, const Frame &f, double chip, double snr_tol, bool deep = false,
                  double df_tol = 0.5) {
    const Spot *s = find(r, f.call);
    ASSERT_NE(s, nullptr) << f.call << " not decoded\n" << listing(r);
    EXPECT_EQ(s->proto, f.printed_proto()) << f.call;
    if (f.proto == "kvs") {
        EXPECT_EQ(s->sub, "S");
    } else if (f.proto == "kvl") {
        EXPECT_EQ(s->sub, "L");
    }
    EXPECT_EQ(s->loc, f.proto == "kvl" ? f.loc : "") << f.call;
    EXPECT_EQ(s->deep, deep) << f.call;
    ASSERT_TRUE(s->precise) << f.call << ": no diagnostics line";
    EXPECT_NEAR(s->t, f.start, chip / 4) << f.call;
    EXPECT_NEAR(s->f, f.freq, df_tol) << f.call;
    if (snr_tol > 0) {
        EXPECT_NEAR(s->psnr, f.snr, snr_tol) << f.call;
    }
    // The printed line agrees with the refined values to its own precision.
    EXPECT_NEAR(s->dt, s->t, 0.051) << f.call;
    EXPECT_NEAR(s->snr, s->psnr, 0.51) << f.call;
}

// ---------------------------------------------------------------------------

// The frequencies the scan handed to the tiles ("--- tile i/H: F Hz" lines).
std::vector<double> tile_freqs(const std::string &diag) {
    std::vector<double> f;
    std::istringstream lines(diag);
    std::string line;
    while (std::getline(lines, line)) {
        int i, h;
        double hz;
        if (std::sscanf(line.c_str(), "--- tile %d/%d: %lf Hz", &i, &h, &hz) == 3) f.push_back(hz);
    }
    return f;
}

// A whole SSB channel: -t 1200 around 1500 Hz covers 300 to 2700 Hz.
TEST_F(E2E, SsbChannelWithBeaconsAcrossTheBand) {
    const Frame fr[] = {
        {"opera", "K1ABC", "", 3.0, 330.0, -15.0, 0.0},
        {"kvs", "G4XYZ", "", 7.5, 870.0, -15.0, 0.0},
        {"opera", "DL2QRP", "", 11.2, 1460.0, -17.0, 0.0},
        {"kvl", "F5ABC", "JN18DU", 1.4, 2050.0, -15.0, 0.0},
        {"opera", "VK3XY", "", 9.9, 2670.0, -15.0, 0.0},
    };
    std::string args;
    for (const Frame &f : fr) args += f.arg() + " ";
    const std::string file = path("ssb.wav");
    simulate(args + "-n 50 -s 41", file);
    Result r = decode("-t 1200", file);
    ASSERT_EQ(r.status, 0) << listing(r);
    EXPECT_EQ(r.spots.size(), 5u) << listing(r);
    for (const Frame &f : fr) expect_frame(r, f, 0.128, 1.5);
    EXPECT_NE(r.diag.find("Baseband: 250 Hz around "), std::string::npos);
}

// A 100 kHz I/Q capture: ten beacons of the three protocols over the whole band,
// some weak, and a strong steady carrier that the scan must pass over.
TEST_F(E2E, WideIqCaptureWithTenBeaconsAndACarrier) {
    const int seconds = KAVEL_E2E_LIGHT ? 50 : 150;
    std::mt19937 draw(777);
    auto start = [&](double frame_s) {
        return std::uniform_real_distribution<double>(-3.0, seconds - frame_s - 0.5)(draw);
    };
    std::vector<Frame> fr = {
        {"opera", "K1ABC", "", 0, -46500.0, -14.0, 0.0},
        {"kvs", "G4XYZ", "", 0, -35210.0, -19.0, 0.0},
        {"kvl", "DL2QRP", "JO62QM", 0, -24800.0, -14.0, 0.0},
        {"opera", "VK3XY", "", 0, -13333.0, -20.0, 0.0},
        {"kvs", "JA1QRP", "", 0, -2100.0, -14.0, 0.0},
        {"opera", "W9ABC", "", 0, 4750.0, -14.0, 0.0},
        {"kvl", "PY2XY", "GG66", 0, 15020.0, -19.0, 0.0},
        {"opera", "ZS6ABC", "", 0, 26400.0, -14.0, 0.0},
        {"kvs", "OH2QRP", "", 0, 37777.0, -14.0, 0.0},
        {"opera", "EA8XY", "", 0, 48200.0, -19.0, 0.0},
    };
    for (Frame &f : fr) f.start = start((f.proto == "kvl" ? 321 : 239) * 0.128);
    const double carrier = 9000.0;
    std::string args;
    for (const Frame &f : fr) args += f.arg() + " ";
    args += "-C " + fmt("%.1f", carrier) + "@10";
    const std::string file = path("wide_iq.wav");
    simulate(args + " -i -r 100000 -n " + std::to_string(seconds) + " -s 43", file);
    Result r = decode("-i -t 50000 -S 40", file);
    ASSERT_EQ(r.status, 0) << listing(r);
    EXPECT_EQ(r.spots.size(), fr.size()) << listing(r);
    for (const Frame &f : fr) expect_frame(r, f, 0.128, 2.0);
    for (double hz : tile_freqs(r.diag)) EXPECT_GT(std::fabs(hz - carrier), 30.0) << hz;
    for (const Spot &s : r.spots) EXPECT_GT(std::fabs(s.df - carrier), 30.0) << s.call;
}

// Noise alone, over the wide band: no spot.
TEST_F(E2E, WideNoiseAloneGivesNoSpot) {
    const int seconds = KAVEL_E2E_LIGHT ? 40 : 120;
    const std::string file = path("wide_noise.wav");
    simulate("-i -r 100000 -n " + std::to_string(seconds) + " -s 44", file);
    // An absurd number of scan frequencies costs no more than the band can yield.
    Result r = decode("-i -t 50000 -S 999999999", file);
    EXPECT_EQ(r.status, 1) << listing(r);
    EXPECT_TRUE(r.spots.empty()) << listing(r);

    const std::string ssb = path("ssb_noise.wav");
    simulate("-n 120 -s 45", ssb);
    r = decode("-t 1200", ssb);
    EXPECT_EQ(r.status, 1) << listing(r);
    EXPECT_TRUE(r.spots.empty()) << listing(r);
}

}  // namespace
