#include "UserSwitch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "Capabilities.h"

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

}  // namespace

bool IdentityFromEnvironment(Identity& identity, std::string& error) {
    const char* text = getenv("FSEVENTGRABBER_IDENTITY");
    if (text == nullptr) return true;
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
