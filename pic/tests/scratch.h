// Scratch file names of a picture test program: named for its process (the
// suites of other build trees may run beside it on the same machine) and
// removed when the program ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pictest {

class Scratch : public ::testing::Environment {
public:
    std::string name(const std::string &prefix, const std::string &file) {
        files_.push_back(testing::TempDir() + prefix + std::to_string(getpid()) + "_" + file);
        return files_.back();
    }
    void TearDown() override {
        for (const std::string &f : files_) unlink(f.c_str());
    }

private:
    std::vector<std::string> files_;
};

inline Scratch *const g_scratch =
    static_cast<Scratch *>(::testing::AddGlobalTestEnvironment(new Scratch));

inline Scratch *scratch() { return g_scratch; }

}  // namespace pictest
