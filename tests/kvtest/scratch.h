// Scratch files and directories of a test program, removed when the program
// ends with every test passed; after a failure they stay for a look. Each
// ctest entry is a process of its own, so each removes only what it made.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kvtest {

inline std::vector<std::string> &scratch_paths() {
    static std::vector<std::string> paths;
    return paths;
}

class ScratchCleanup : public testing::Environment {
  public:
    void TearDown() override {
        if (!testing::UnitTest::GetInstance()->Passed()) return;
        for (const std::string &p : scratch_paths()) {
            if (p.empty() || p.find('\'') != std::string::npos) continue;
            const std::string cmd = "rm -rf '" + p + "'";
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", p.c_str());
        }
    }
};

// Registered once per program, before main runs the tests.
inline testing::Environment *const scratch_cleanup = testing::AddGlobalTestEnvironment(new ScratchCleanup);

// Notes a file or directory for removal at the end; returns it.
inline std::string scratch(const std::string &path) {
    (void)scratch_cleanup;
    for (const std::string &p : scratch_paths())
        if (p == path) return path;
    scratch_paths().push_back(path);
    return path;
}

}  // namespace kvtest
