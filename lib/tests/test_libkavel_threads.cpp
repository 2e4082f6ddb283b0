// Thread safety of the encoders: encodes and transmit starts from many threads
// in fresh processes (the LDPC codes are built on first use) agree with a
// one-thread encode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kavel.h"

extern char **environ;

namespace {

// The frames every encoding thread codes, each thread starting at its own one.
struct frame_case {
    int protocol;
    const char *call;
    const char *locator;
};
const frame_case kFrames[] = {
    {KVL_PROTO_KAVEL_S, "DL1ABC", nullptr}, {KVL_PROTO_KAVEL_L, "G4XYZ", "IO91WM"},
    {KVL_PROTO_OPERA, "K1ABC", nullptr},    {KVL_PROTO_KAVEL_L, "K1ABC", "FN42"},
    {KVL_PROTO_KAVEL_S, "W1AW", nullptr},   {KVL_PROTO_KAVEL_L, "VK2XYZ", "QF56OD"},
};
constexpr int kFrameCount = sizeof kFrames / sizeof kFrames[0];
constexpr int kThreads = 8;
constexpr int kRenderSamples = 4000;

// One thread's results: the chips of each frame (with the encode's return
// value) and the first samples of a rendered KAVEL L sequence.
struct thread_result {
    int rc[kFrameCount];
    unsigned char chips[kFrameCount][321];
    int tx_rc;
    float samples[kRenderSamples];
};

void encode_all(int first, thread_result *r) {
    std::memset(r, 0, sizeof *r);
    for (int j = 0; j < kFrameCount; j++) {
        int i = (first + j) % kFrameCount;
        r->rc[i] = kvl_encode(kFrames[i].protocol, kFrames[i].call, kFrames[i].locator,
                              r->chips[i], 321);
    }
    kvl_tx_settings ts;
    kvl_tx_settings_default(&ts);
    kvl_tx_step st{};
    st.kind = KVL_TX_FRAME;
    st.protocol = KVL_PROTO_KAVEL_L;
    std::snprintf(st.call, sizeof st.call, "G4XYZ");
    std::snprintf(st.locator, sizeof st.locator, "IO91");
    kvtx_state *tx = kvl_tx_create();
    r->tx_rc = tx ? kvl_tx_start(tx, &ts, &st, 1) : -2;
    if (r->tx_rc == 0) kvl_tx_render(tx, r->samples, kRenderSamples);
    kvl_tx_destroy(tx);
}

// The child of the stress test: kThreads threads released together encode
// in a process where no frame has been coded yet, and write their results to
// descriptor 3.
int child_main() {
    std::vector<thread_result> res(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; t++)
        th.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            encode_all(t, &res[t]);
        });
    for (auto &t : th) t.join();
    const char *p = reinterpret_cast<const char *>(res.data());
    size_t left = res.size() * sizeof res[0];
    while (left > 0) {
        ssize_t w = write(3, p, left);
        if (w <= 0) return 1;
        p += w;
        left -= (size_t)w;
    }
    return 0;
}

// A child process runs before the test program's main, while nothing has
// been encoded.
const bool kIsChild = [] {
    if (std::getenv("KAVEL_ENCODE_CHILD")) std::_Exit(child_main());
    return false;
}();

// Runs this test program as a fresh child process and reads its results.
bool run_child(std::vector<thread_result> *out, std::string *why) {
    // Both ends close on exec; the child gets the write end as descriptor 3.
    int fd[2];
    if (pipe2(fd, O_CLOEXEC) != 0) return *why = "pipe", false;
    if (fd[1] == 3) {
        int moved = fcntl(fd[1], F_DUPFD_CLOEXEC, 10);
        close(fd[1]);
        fd[1] = moved;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd[1], 3);
    char self[] = "/proc/self/exe";
    char *argv[] = {self, nullptr};
    std::vector<char *> env;
    std::string flag = "KAVEL_ENCODE_CHILD=1";
    env.push_back(flag.data());
    for (char **e = environ; *e; e++) env.push_back(*e);
    env.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, self, &fa, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fd[1]);
    if (rc != 0) {
        close(fd[0]);
        return *why = "spawn", false;
    }
    out->assign(kThreads, thread_result{});
    size_t want = kThreads * sizeof(thread_result), got = 0;
    char *p = reinterpret_cast<char *>(out->data());
    while (got < want) {
        ssize_t r = read(fd[0], p + got, want - got);
        if (r <= 0) break;
        got += (size_t)r;
    }
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != want) return *why = "short output from the child", false;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return *why = "child failed", false;
    return true;
}

// Every encode and transmit start of every thread of every fresh process
// gives exactly the chips and samples of a one-thread encode.
TEST(EncodeStress, FreshProcessesAgreeWithOneThread) {
    const char *env = std::getenv("KAVEL_STRESS_PROCESSES");
    const int processes = env ? std::atoi(env) : 100;
    thread_result want;
    encode_all(0, &want);
    for (int i = 0; i < kFrameCount; i++) ASSERT_GT(want.rc[i], 0) << kFrames[i].call;
    ASSERT_EQ(want.tx_rc, 0);
    int bad = 0;
    for (int p = 0; p < processes; p++) {
        std::vector<thread_result> got;
        std::string why;
        ASSERT_TRUE(run_child(&got, &why)) << "process " << p << ": " << why;
        for (int t = 0; t < kThreads; t++) {
            const thread_result &r = got[t];
            for (int i = 0; i < kFrameCount; i++) {
                bool same = r.rc[i] == want.rc[i] &&
                            std::memcmp(r.chips[i], want.chips[i], (size_t)want.rc[i]) == 0;
                if (!same) bad++;
                EXPECT_TRUE(same) << "process " << p << " thread " << t << " frame "
                                  << kFrames[i].call << " rc " << r.rc[i];
            }
            bool same_tx = r.tx_rc == 0 &&
                           std::memcmp(r.samples, want.samples, sizeof want.samples) == 0;
            if (!same_tx) bad++;
            EXPECT_TRUE(same_tx) << "process " << p << " thread " << t << " tx rc " << r.tx_rc;
        }
        if (bad > 20) FAIL() << "stopping after " << bad << " wrong results";
    }
}

}  // namespace
