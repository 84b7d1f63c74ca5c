#include "UserSwitch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "Capabilities.h"
#include "UniqueFd.h"

namespace KivFileEvent {

namespace {

bool Fail(std::string& error, const char* step) {
    error = std::string(step) + ": " + strerror(errno);
    return false;
}

bool ParseId(const char* text, unsigned long& value) {
    char* end = nullptr;
    errno = 0;
    value = strtoul(text, &end, 10);
    return end != text && errno == 0 && value > 0 && value < 0xFFFFFFFFul;
}

// The uid and gid fields of a passwd line, when both are plain numbers.
bool IdsOfLine(const std::string& line, unsigned long& uid, unsigned long& gid) {
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    size_t third = second == std::string::npos ? second : line.find(':', second + 1);
    size_t fourth = third == std::string::npos ? third : line.find(':', third + 1);
    if (fourth == std::string::npos) return false;
    const std::string uidText = line.substr(second + 1, third - second - 1);
    const std::string gidText = line.substr(third + 1, fourth - third - 1);
    if (!ParseId(uidText.c_str(), uid) || !ParseId(gidText.c_str(), gid)) return false;
    return std::to_string(uid) == uidText && std::to_string(gid) == gidText;
}

}  // namespace

bool IdentityFromAccountFile(const char* path, const std::string& account, Identity& identity) {
    // A link or a file another user may write could name any uid, root's
    // own group included; such a file is no account of ours.
    KivCore::UniqueFd file(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (!file.valid() || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || status.st_size > (16 << 20)) {
        return false;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t got = read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > (16u << 20)) return false;
    }
    const std::string prefix = account + ":";
    int named = 0;
    unsigned long uid = 0, gid = 0;
    std::vector<unsigned long> otherUids;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        unsigned long lineUid = 0, lineGid = 0;
        const bool ours = line.compare(0, prefix.size(), prefix) == 0;
        if (ours) {
            ++named;
            if (!IdsOfLine(line, uid, gid)) return false;
        } else if (IdsOfLine(line, lineUid, lineGid)) {
            otherUids.push_back(lineUid);
        }
    }
    if (named != 1) return false;
    for (unsigned long other : otherUids) {
        if (other == uid) return false;
    }
    identity.uid = static_cast<uid_t>(uid);
    identity.gid = static_cast<gid_t>(gid);
    return true;
}

bool IdentityFromEnvironment(Identity& identity, std::string& error) {
    const char* text = getenv("FSEVENTGRABBER_IDENTITY");
    if (text == nullptr) {
        IdentityFromAccountFile("/etc/passwd", kGrabberAccount, identity);
        return true;
    }
    const char* colon = strchr(text, ':');
    unsigned long uid = 0;
    unsigned long gid = 0;
    if (colon == nullptr || !ParseId(text, uid) || !ParseId(colon + 1, gid) ||
        std::to_string(uid) + ":" + std::to_string(gid) != text) {
        error = std::string("FSEVENTGRABBER_IDENTITY is '") + text + "', not UID:GID of a user other than root";
        return false;
    }
    identity.uid = static_cast<uid_t>(uid);
    identity.gid = static_cast<gid_t>(gid);
    return true;
}

bool SwitchToIdentity(const Identity& identity, const std::vector<int>& keep, std::string& error) {
    uid_t real = 0, effective = 0, saved = 0;
    if (getresuid(&real, &effective, &saved) != 0) return Fail(error, "getresuid");
    if (real != 0 && effective != 0 && saved != 0) {
        // Nothing to give up but the chance of gaining more.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Fail(error, "no-new-privileges");
        return true;
    }
    // While CAP_SETPCAP is still effective: the uid change clears that set.
    if (!NarrowBoundingSet(keep, error)) return false;
    if (setgroups(0, nullptr) != 0) return Fail(error, "dropping the supplementary groups");
    if (setresgid(identity.gid, identity.gid, identity.gid) != 0) return Fail(error, "setresgid");
    // Without it the kernel empties the permitted set as the last uid 0 goes.
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return Fail(error, "keeping capabilities");
    if (setresuid(identity.uid, identity.uid, identity.uid) != 0) return Fail(error, "setresuid");
    if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) return Fail(error, "keeping capabilities");
    // The kernel has cleared the effective set; the kept ones come back, and
    // the rest of the permitted set goes.
    if (!GiveUpCapabilitiesBut(keep, error)) return false;
    // Proof that the way back is shut.
    if (setresuid(0, 0, 0) == 0 || getuid() != identity.uid || getgid() != identity.gid) {
        errno = EPERM;
        return Fail(error, "uid 0 could still be had again");
    }
    return true;
}

}  // namespace KivFileEvent
