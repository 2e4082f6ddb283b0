// Keying through Hamlib against rigctld with the dummy rig (model 1), as a
// station keys any networked rig (model 2, rigctld's own protocol): off when
// opened, on and off as asked, off again when closed; refusals name the
// rig, the port or the line.
#include <gtest/gtest.h>

#include "station/kvptt.h"
#include "station/tests/rigctld.h"

namespace {

using namespace kvst_test;

kvconf hamlib(int model, const std::string &port) {
    kvconf c;
    c.ptt = KVCONF_PTT_HAMLIB;
    c.rig_model = model;
    c.rig_port = port;
    return c;
}

TEST(PttHamlib, KeysTheDummyRigThroughRigctld) {
#if !KAVEL_WITH_HAMLIB
    GTEST_SKIP() << "built without Hamlib";
#endif
    Rigctld rig;
    ASSERT_TRUE(rig.start()) << "rigctld (Debian's libhamlib-utils) does not run";
    const std::string port = "127.0.0.1:" + std::to_string(rig.port);
    ASSERT_EQ(rig.ptt(), 0);
    kvptt p;
    ASSERT_EQ(kvptt_open(&p, hamlib(2, port)), 0) << p.error;
    EXPECT_EQ(rig.ptt(), 0);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(kvptt_set(&p, true), 0) << p.error;
        EXPECT_EQ(rig.ptt(), 1);
        ASSERT_EQ(kvptt_set(&p, false), 0) << p.error;
        EXPECT_EQ(rig.ptt(), 0);
    }
    // Keyed when closed: closing unkeys.
    ASSERT_EQ(kvptt_set(&p, true), 0);
    EXPECT_EQ(rig.ptt(), 1);
    kvptt_close(&p);
    EXPECT_EQ(rig.ptt(), 0);
    kvptt_close(&p);

    // Keyed when reopened by a restarted station: opening unkeys.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A station that dies keyed, without closing anything.
        kvptt q;
        _exit(kvptt_open(&q, hamlib(2, port)) == 0 && kvptt_set(&q, true) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(rig.ptt(), 1);
    kvptt r;
    ASSERT_EQ(kvptt_open(&r, hamlib(2, port)), 0) << r.error;
    EXPECT_EQ(rig.ptt(), 0);
    kvptt_close(&r);
}

TEST(PttHamlib, Refusals) {
#if !KAVEL_WITH_HAMLIB
    GTEST_SKIP() << "built without Hamlib";
#endif
    kvptt p;
    EXPECT_EQ(kvptt_open(&p, hamlib(999999, "")), -1);
    EXPECT_EQ(p.error, "Hamlib knows no rig model 999999");
    const int closed = free_port();
    EXPECT_EQ(kvptt_open(&p, hamlib(2, "127.0.0.1:" + std::to_string(closed))), -1);
    EXPECT_EQ(p.error.rfind("cannot open Hamlib rig model 2 on 127.0.0.1:", 0), 0u) << p.error;
    EXPECT_EQ(kvptt_set(&p, true), 0) << "a refused device leaves no keying to do";
}

TEST(PttSerial, Refusals) {
    kvconf c;
    c.ptt = KVCONF_PTT_RTS;
    c.serial = "/nonexistent/ttyUSB9";
    kvptt p;
    EXPECT_EQ(kvptt_open(&p, c), -1);
    EXPECT_EQ(p.error, "cannot open /nonexistent/ttyUSB9: No such file or directory");
    // Not a serial line: the modem lines cannot be set.
    c.serial = "/dev/null";
    EXPECT_EQ(kvptt_open(&p, c), -1);
    EXPECT_EQ(p.error.rfind("/dev/null: cannot set RTS/DTR", 0), 0u) << p.error;
}

}  // namespace
