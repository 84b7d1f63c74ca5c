// The grabber's system call filter, seen from outside: in the probe build
// the loop is the grabber's own, confinement included, and its device makes
// the system call a test names. Every other test of the real grabber runs
// under the same filter, so a call the grabber needs and the filter lacks
// fails them.

#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include "GrabberUnderTest.h"

namespace {

constexpr int ENDSLEEP = 4, QUIT = 0;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct ProbeCase {
    const char* name;
    long number;
    long argument;  // the first; the others are 0
    bool allowed;
};

TEST(SystemCallFilter, KillsTheGrabberAtACallOutsideItsLoop) {
    const ProbeCase cases[] = {
        // What an attacker who took over the grabber would want next.
        {"execve", SYS_execve, 0, false},
        {"socket", SYS_socket, 0, false},
        {"setresuid back to root", SYS_setresuid, 0, false},
        {"fchmodat", SYS_fchmodat, 0, false},
        {"unlinkat", SYS_unlinkat, 0, false},
        {"mount", SYS_mount, 0, false},
        // prctl only for the parent's death signal (here cleared). The
        // sanitizer's runtime needs it whole.
        {"prctl PR_SET_DUMPABLE", SYS_prctl, PR_SET_DUMPABLE, kSanitized},
        {"prctl PR_SET_PDEATHSIG", SYS_prctl, PR_SET_PDEATHSIG, true},
        // And what its loop does itself.
        {"getppid", SYS_getppid, 0, true},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchOptions options;
        options.program = GRABBER_PROBE_PATH;
        GrabberUnderTest grabber(options);
        ASSERT_TRUE(grabber.Started());
        ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
        ASSERT_TRUE(grabber.Sync());
        const long request[2] = {c.number, c.argument};
        ASSERT_TRUE(grabber.WriteRecords(std::string(reinterpret_cast<const char*>(request), sizeof request)));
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
