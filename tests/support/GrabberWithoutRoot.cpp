// The real grabber as an ordinary user starts it: a root test runs this in
// its place, and it becomes uid and gid 65534, with no supplementary groups
// and no capabilities (a uid change away from 0 clears them all), then runs
// the grabber with its own arguments, so that the parent's pipes and
// options reach it.
//
// KIV_TEST_MARK_LIMIT=N puts the grabber in a user namespace of its own
// whose limit of fanotify marks is N: a test reaches the limit without
// lowering it for the rest of the machine.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool WriteText(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

}  // namespace

int main(int, char** argv) {
    const uid_t user = 65534;
    const gid_t group = 65534;
    if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 || setresuid(user, user, user) != 0) {
        std::perror("becoming uid 65534");
        return 126;
    }
    if (const char* limit = std::getenv("KIV_TEST_MARK_LIMIT")) {
        // The same uid inside, so that the grabber is no root there either
        // and runs with no capability once executed. A process whose uids
        // changed may not write its own /proc files until it is dumpable.
        if (prctl(PR_SET_DUMPABLE, 1) != 0 || unshare(CLONE_NEWUSER) != 0 || !WriteText("/proc/self/uid_map", "65534 65534 1\n") ||
            !WriteText("/proc/sys/user/max_fanotify_marks", std::string(limit) + "\n")) {
            std::perror("a user namespace with its own limit of marks");
            return 126;
        }
    }
    argv[0] = const_cast<char*>(REAL_GRABBER);
    execv(REAL_GRABBER, argv);
    std::perror("running the grabber");
    return 127;
}
