// Fixture of the end-to-end tests: recordings made by kavelsim in a temporary
// directory, decoded by kaveld -D, its spot lines parsed and refined with the
// start, carrier and SNR of the diagnostics, and one frame checked against what
// was simulated. Included by the end-to-end test programs.
#pragma once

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
            } else if (line.rfind("Coherent hit " + s->call + ": ", 0) == 0) {
                t = std::strstr(line.c_str(), ") t=");
                if (t) t += 1;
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

inline std::string fmt(const char *f, double a) {
    char b[64];
    std::snprintf(b, sizeof b, f, a);
    return b;
}

inline std::string listing(const Result &r) {
    std::string s = "status " + std::to_string(r.status) + "\n";
    for (const Spot &p : r.spots)
        s += p.proto + " " + p.sub + " " + p.call + " " + p.loc + (p.deep ? " *" : "") +
             " dt=" + fmt("%.3f", p.precise ? p.t : p.dt) +
             " df=" + fmt("%.2f", p.precise ? p.f : p.df) +
             " snr=" + fmt("%.1f", p.precise ? p.psnr : p.snr) + "\n";
    return s;
}

inline const Spot *find(const Result &r, const std::string &call) {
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
inline void expect_frame(const Result &r, const Frame &f, double chip, double snr_tol, bool deep = false,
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

}  // namespace
