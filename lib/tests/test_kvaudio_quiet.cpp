// The library prints nothing: with no sound server to reach, the sound
// libraries under PortAudio report on standard error when called directly,
// and stay silent when the same work is done through the audio family.
#if !KAVEL_WITH_AUDIO
#include <gtest/gtest.h>
TEST(AudioNotBuilt, Quiet) { GTEST_SKIP() << "built without PortAudio"; }
#else
#include <gtest/gtest.h>
#include <portaudio.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kavel.h"

extern char **environ;

namespace {

// The child's work: PortAudio called directly ("raw"), or the audio family
// of the library ("lib"): devices, a capture and a playback start, destroy.
int child_main(const char *mode) {
    if (std::strcmp(mode, "raw") == 0) {
        if (Pa_Initialize() == paNoError) {
            Pa_GetDeviceCount();
            Pa_Terminate();
        }
        return 0;
    }
    kvl_audio_device_count();
    kvl_audio_device d;
    kvl_audio_device_info(0, &d);
    kva_audio *a = kvl_audio_create();
    kvl_audio_start_input(a, KVL_AUDIO_DEFAULT, 48000, 1.0);
    kvtx_state *tx = kvl_tx_create();
    kvl_tx_settings s;
    kvl_tx_settings_default(&s);
    kvl_tx_step st{};
    st.kind = KVL_TX_CARRIER;
    st.duration_s = 0.1;
    kvl_tx_start(tx, &s, &st, 1);
    kvl_audio_start_output(a, KVL_AUDIO_DEFAULT, tx);
    kvl_audio_destroy(a);
    kvl_tx_destroy(tx);
    return 0;
}

// Children run before the test program's main; exit() runs the library's
// end-of-process PortAudio shutdown too.
const bool kIsChild = [] {
    if (const char *m = std::getenv("KAVEL_QUIET_CHILD")) std::exit(child_main(m));
    return false;
}();

// Runs this program as a child in `mode` with no sound server to reach;
// returns what it wrote on standard error.
std::string child_stderr(const char *mode, int *status) {
    int fd[2];
    if (pipe2(fd, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd[1], 2);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text = {
        std::string("KAVEL_QUIET_CHILD=") + mode,
        // A JACK server that does not exist, and none started on demand.
        "JACK_DEFAULT_SERVER=kavel-no-server-" + std::to_string(getpid()),
        "JACK_NO_START_SERVER=1",
    };
    std::vector<char *> env;
    for (auto &e : env_text) env.push_back(e.data());
    for (char **e = environ; *e; e++)
        if (std::strncmp(*e, "JACK_", 5) != 0) env.push_back(*e);
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char *argv[] = {self, nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, self, &fa, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fd[1]);
    std::string text;
    if (rc == 0) {
        char buf[4096];
        ssize_t r;
        while ((r = read(fd[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)r);
        waitpid(pid, status, 0);
    } else {
        text = "spawn failed";
    }
    close(fd[0]);
    return text;
}

TEST(AudioQuiet, NoServerPrintsNothing) {
    int status = -1;
    std::string raw = child_stderr("raw", &status);
    // Without a server the sound libraries speak up when called directly;
    // if they do not on this machine, the comparison below shows nothing.
    if (raw.empty()) GTEST_SKIP() << "the sound libraries print nothing here";
    std::string lib = child_stderr("lib", &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(lib, "") << "PortAudio alone printed:\n" << raw;
}

}  // namespace
#endif  // KAVEL_WITH_AUDIO
