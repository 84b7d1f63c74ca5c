// The grabber's system call filter, seen from outside: in the probe build
// the loop is the grabber's own, confinement included, and its device makes
// the system call a test names. Every other test of the real grabber runs
// under the same filter, so a call the grabber needs and the filter lacks
// fails them.

#include <csignal>
#include <string>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include "GrabberUnderTest.h"

namespace {

constexpr int ENDSLEEP = 4, QUIT = 0;

struct ProbeCase {
    const char* name;
    long number;
    bool allowed;
};

TEST(SystemCallFilter, KillsTheGrabberAtACallOutsideItsLoop) {
    const ProbeCase cases[] = {
        // What an attacker who took over the grabber would want next.
        {"execve", SYS_execve, false},
        {"socket", SYS_socket, false},
        {"setresuid back to root", SYS_setresuid, false},
        {"fchmodat", SYS_fchmodat, false},
        {"unlinkat", SYS_unlinkat, false},
        {"mount", SYS_mount, false},
        // And what its loop does itself.
        {"getppid", SYS_getppid, true},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchOptions options;
        options.program = GRABBER_PROBE_PATH;
        GrabberUnderTest grabber(options);
        ASSERT_TRUE(grabber.Started());
        ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
        ASSERT_TRUE(grabber.Sync());
        const long number = c.number;
        ASSERT_TRUE(grabber.WriteRecords(std::string(reinterpret_cast<const char*>(&number), sizeof number)));
        if (c.allowed) {
            ASSERT_TRUE(grabber.Sync()) << "the grabber ended at an allowed call";
            ASSERT_TRUE(grabber.SendControl(QUIT));
            EXPECT_EQ(grabber.WaitForExit(), 0);
        } else {
            EXPECT_EQ(grabber.WaitForExit(), 1000 + SIGSYS);
        }
    }
}

}  // namespace
