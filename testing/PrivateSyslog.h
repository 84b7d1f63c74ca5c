#pragma once

#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ScratchFiles.h"

// A system log socket that only this test process and its children see:
// /dev/log on a fresh tmpfs over /dev, with /dev/null kept. Needs root and a
// private mount namespace (EnterPrivateMountNamespace), so a test using it
// is best alone in its program.
namespace KivTest {

class PrivateSyslog {
public:
    PrivateSyslog() {
        const std::string keptNull = kept_.path + "/null";
        if (kept_.path.empty() || !WriteFile(keptNull, "") ||
            mount("/dev/null", keptNull.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            Fail("keeping /dev/null");
            return;
        }
        if (mount("kivlog", "/dev", "tmpfs", 0, "mode=755") != 0) {
            Fail("a tmpfs over /dev");
            return;
        }
        devMounted_ = true;
        if (!WriteFile("/dev/null", "") || mount(keptNull.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0) {
            Fail("/dev/null on the new /dev");
            return;
        }
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, "/dev/log");
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            Fail("the socket /dev/log");
        }
    }
    ~PrivateSyslog() {
        if (fd_ >= 0) close(fd_);
        if (devMounted_) umount2("/dev", MNT_DETACH);
        umount2((kept_.path + "/null").c_str(), MNT_DETACH);
    }
    PrivateSyslog(const PrivateSyslog&) = delete;
    PrivateSyslog& operator=(const PrivateSyslog&) = delete;

    bool ok() const { return error.empty(); }

    // The next record as sent, "<priority>timestamp tag: message"; false when
    // none came within `seconds`.
    bool Next(std::string& record, int seconds = 5) {
        pollfd ready = {fd_, POLLIN, 0};
        if (poll(&ready, 1, seconds * 1000) != 1) return false;
        char buffer[8192];
        ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
        if (got < 0) return false;
        record.assign(buffer, static_cast<size_t>(got));
        return true;
    }

    std::string error;

private:
    void Fail(const char* what) { error = std::string(what) + ": " + std::strerror(errno); }

    TempDir kept_;
    bool devMounted_ = false;
    int fd_ = -1;
};

}  // namespace KivTest
