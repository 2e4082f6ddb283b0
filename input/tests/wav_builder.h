// Hand-made RIFF/WAVE and RF64 files for the reader tests: little-endian
// fields, chunks with their own or a hostile size, fmt, ds64 and data chunks,
// sample bytes of each depth, and a temporary directory that holds the files.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

inline void put16(bytes &b, unsigned v) {
    b.push_back((unsigned char)(v & 0xFF));
    b.push_back((unsigned char)((v >> 8) & 0xFF));
}
inline void put32(bytes &b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
inline void put64(bytes &b, uint64_t v) {
    put32(b, (uint32_t)v);
    put32(b, (uint32_t)(v >> 32));
}
inline void put_id(bytes &b, const char *id) {
    for (int i = 0; i < 4; ++i) b.push_back((unsigned char)id[i]);
}

// One chunk whose size field is given apart from the body (a hostile size).
inline bytes chunk(const char *id, const bytes &body, uint32_t size_field) {
    bytes b;
    put_id(b, id);
    put32(b, size_field);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
// One chunk of the body's own length, with the pad byte after an odd body.
inline bytes chunk(const char *id, const bytes &body) {
    bytes b = chunk(id, body, (uint32_t)body.size());
    if (body.size() & 1) b.push_back(0);
    return b;
}

// fmt chunk of `len` body bytes (cut short below 16, zero extension above).
inline bytes fmt(unsigned tag, unsigned channels, uint32_t rate, unsigned bits, size_t len = 16) {
    bytes body;
    put16(body, tag);
    put16(body, channels);
    put32(body, rate);
    put32(body, rate * channels * bits / 8);
    put16(body, channels * bits / 8);
    put16(body, bits);
    body.resize(len, 0);
    return chunk("fmt ", body);
}

// WAVE_FORMAT_EXTENSIBLE fmt chunk (40 bytes) whose sub-format GUID carries `code`
// (1 integer PCM, 3 IEEE float).
inline bytes fmt_ext(unsigned channels, uint32_t rate, unsigned bits, uint32_t code) {
    bytes b = fmt(65534, channels, rate, bits, 40);
    unsigned char *body = b.data() + 8;
    body[16] = 22;       // cb_size
    body[18] = (unsigned char)bits;  // valid bits
    for (int k = 0; k < 4; ++k) body[24 + k] = (unsigned char)(code >> (8 * k));
    static const unsigned char TAIL[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                           0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    memcpy(body + 28, TAIL, 12);
    return b;
}

inline bytes wav(const std::vector<bytes> &chunks, const char *riff = "RIFF",
                 const char *wave = "WAVE") {
    bytes b;
    put_id(b, riff);
    size_t total = 4;
    for (const bytes &c : chunks) total += c.size();
    put32(b, (uint32_t)total);
    put_id(b, wave);
    for (const bytes &c : chunks) b.insert(b.end(), c.begin(), c.end());
    return b;
}

inline bytes data_chunk(const bytes &body) { return chunk("data", body); }
inline bytes data_chunk(const bytes &body, uint32_t size_field) {
    return chunk("data", body, size_field);
}
inline bytes pcm16(std::initializer_list<int> v) {
    bytes b;
    for (int x : v) put16(b, (unsigned)(x & 0xFFFF));
    return b;
}
inline bytes pcm24(std::initializer_list<uint32_t> v) {
    bytes b;
    for (uint32_t x : v) {
        b.push_back(x & 0xFF);
        b.push_back((x >> 8) & 0xFF);
        b.push_back((x >> 16) & 0xFF);
    }
    return b;
}
inline bytes pcm32(std::initializer_list<uint32_t> v) {
    bytes b;
    for (uint32_t x : v) put32(b, x);
    return b;
}

inline bytes pcm8(std::initializer_list<unsigned> v) {
    bytes b;
    for (unsigned x : v) b.push_back((unsigned char)x);
    return b;
}
inline bytes float32(std::initializer_list<float> v) {
    bytes b;
    for (float x : v) {
        uint32_t u;
        memcpy(&u, &x, 4);
        put32(b, u);
    }
    return b;
}
inline bytes float64(std::initializer_list<double> v) {
    bytes b;
    for (double x : v) {
        uint64_t u;
        memcpy(&u, &x, 8);
        put64(b, u);
    }
    return b;
}
// ds64 body: RIFF size, data size, sample count, table length, then `extra` bytes.
inline bytes ds64(uint64_t data_size, size_t extra = 0) {
    bytes body;
    put64(body, 0x123456789ULL);
    put64(body, data_size);
    put64(body, data_size / 4);
    put32(body, 0);
    body.resize(body.size() + extra, 0xEE);
    return chunk("ds64", body);
}

inline std::string replace_path(std::string text, const std::string &path) {
    for (size_t at; (at = text.find("PATH")) != std::string::npos;) text.replace(at, 4, path);
    return text;
}

inline int open_fds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// A temporary directory for the files of one test, removed with them after it.
class WavFiles : public testing::Test {
  protected:
    explicit WavFiles(const char *prefix) : prefix_(prefix) {}
    void SetUp() override {
        std::string tmpl = testing::TempDir() + prefix_ + "XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (const std::string &p : files_) remove(p.c_str());
        rmdir(dir_.c_str());
    }
    std::string write(const std::string &name, const bytes &b) {
        std::string path = dir_ + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr) << path;
        if (f) {
            if (!b.empty()) {
                EXPECT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
            }
            fclose(f);
        }
        files_.push_back(path);
        return path;
    }
    std::string prefix_;
    std::string dir_;
    std::vector<std::string> files_;
};
