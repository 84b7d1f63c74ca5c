#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "RunInChild.h"

// An ordinary user's own tree, for tests run as root: uid 65534 owns it and
// may reach it, and acts in it from a child process of its own.
namespace KivTest {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Becomes uid and gid 65534 with no supplementary groups; a uid change away
// from 0 leaves no capability.
inline bool BecomeNobody() {
    return setgroups(0, nullptr) == 0 && setresgid(kNogroup, kNogroup, kNogroup) == 0 &&
           setresuid(kNobody, kNobody, kNobody) == 0;
}

// Runs `body` as uid 65534 in a child (RunInChild's pid, or -1).
inline pid_t RunAsNobody(const std::function<bool()>& body) {
    return RunInChild([&] { return BecomeNobody() && body(); });
}

// Makes `top` and everything below it 65534's, and lets others search each
// directory above it that a test made (scratch directories are 0700). False
// with `error`.
inline bool GiveTreeToNobody(const std::string& top, std::string& error) {
    int failed = nftw(
        top.c_str(),
        [](const char* path, const struct stat*, int, FTW*) { return lchown(path, kNobody, kNogroup) == 0 ? 0 : errno; },
        64, FTW_PHYS | FTW_MOUNT);
    if (failed != 0) {
        error = "chown of " + top + ": " + std::strerror(failed > 0 ? failed : errno);
        return false;
    }
    for (std::string above = top; above.size() > 1;) {
        above.erase(above.rfind('/'));
        if (above.empty()) break;
        struct stat status;
        if (stat(above.c_str(), &status) != 0) break;
        if ((status.st_mode & S_IXOTH) == 0 && chmod(above.c_str(), (status.st_mode & 07777) | S_IXOTH) != 0) {
            error = "chmod of " + above + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Why uid 65534 cannot run the program at `path` (a build below a directory
// it may not search); empty when it can.
inline std::string WhyNobodyCannotRun(const std::string& path) {
    if (RunAsNobody([&] { return access(path.c_str(), X_OK) == 0; }) > 0) return "";
    return "uid 65534 cannot run " + path + " (a directory on its way is closed to others)";
}

}  // namespace KivTest
