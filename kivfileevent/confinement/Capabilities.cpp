/*
 * Reads, tests and reduces the Linux capabilities of the calling thread through the raw capget and
 * capset system calls. GiveUpCapabilitiesBut is the full reduction: it narrows the bounding set,
 * cuts the thread's own sets, clears the ambient set and forbids new privileges. All of this is
 * per thread, so threads already running keep what they have. The reducing functions report a
 * failed step as text built from errno; reading and writing only return false.
 */
#include "Capabilities.h"

#include <cerrno>
#include <cstring>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace KivFileEvent {

namespace {

// capget(2)'s argument blocks, version 3: two 32-bit words per set.
struct Header {
    uint32_t version;
    int pid;
};
// The kernel takes two of these: the first holds capabilities 0 to 31, the second 32 to 63.
struct Words {
    uint32_t effective;
    uint32_t permitted;
    uint32_t inheritable;
};
constexpr uint32_t kVersion3 = 0x20080522;

// A number outside 0 to 63 gives an empty mask, which avoids an undefined shift and makes such a
// capability count as not held.
uint64_t Bit(int capability) {
    return capability >= 0 && capability < 64 ? uint64_t{1} << capability : 0;
}

// Reads errno, so it must directly follow the failed call.
bool Fail(std::string& error, const char* step) {
    error = std::string(step) + ": " + strerror(errno);
    return false;
}

}  // namespace

bool ReadCapabilities(CapabilitySets& sets) {
    Header header{kVersion3, 0};
    Words words[2] = {};
    if (syscall(SYS_capget, &header, words) != 0) return false;
    // The upper word is widened before the shift, or its bits would be lost: capability 40 is bit
    // 8 of words[1] and lands on bit 40.
    sets.effective = words[0].effective | uint64_t{words[1].effective} << 32;
    sets.permitted = words[0].permitted | uint64_t{words[1].permitted} << 32;
    sets.inheritable = words[0].inheritable | uint64_t{words[1].inheritable} << 32;
    return true;
}

// A failed read counts as not having the capability.
bool HasEffectiveCapability(int capability) {
    CapabilitySets sets;
    return ReadCapabilities(sets) && (sets.effective & Bit(capability)) != 0;
}

bool WriteCapabilities(const CapabilitySets& sets) {
    Header header{kVersion3, 0};
    Words words[2] = {};
    for (int half = 0; half < 2; ++half) {
        words[half].effective = static_cast<uint32_t>(sets.effective >> (32 * half));
        words[half].permitted = static_cast<uint32_t>(sets.permitted >> (32 * half));
        words[half].inheritable = static_cast<uint32_t>(sets.inheritable >> (32 * half));
    }
    return syscall(SYS_capset, &header, words) == 0;
}

bool NarrowBoundingSet(const std::vector<int>& keep, std::string& error) {
    CapabilitySets now;
    if (!ReadCapabilities(now)) return Fail(error, "capget");
    // Dropping from the bounding set needs this capability. Without it the set stays as it was and
    // the result is still true, so success does not prove that anything was narrowed.
    if ((now.effective & Bit(kCapSetPcap)) == 0) return true;
    uint64_t kept = 0;
    for (int capability : keep) kept |= Bit(capability);
    // The kernel's last capability is the first that PR_CAPBSET_READ refuses.
    for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability)
        if ((kept & Bit(capability)) == 0 && prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
            return Fail(error, "narrowing the bounding set");
    return true;
}

bool GiveUpCapabilitiesBut(const std::vector<int>& keep, std::string& error) {
    // Has to come before capset, which takes away the capability needed for narrowing unless keep
    // lists it. A failure at a later step does not undo this one.
    if (!NarrowBoundingSet(keep, error)) return false;
    CapabilitySets now;
    if (!ReadCapabilities(now)) return Fail(error, "capget");
    uint64_t kept = 0;
    for (int capability : keep) kept |= Bit(capability);
    CapabilitySets reduced;
    // The intersection can only reduce: a capability in keep that the thread does not hold is left
    // out without an error.
    reduced.permitted = now.permitted & kept;
    reduced.effective = reduced.permitted;
    if (!WriteCapabilities(reduced)) return Fail(error, "capset");
    // Emptied with the inheritable set already; said outright. EINVAL: a
    // kernel without ambient capabilities.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return Fail(error, "clearing the ambient set");
    // Cannot be undone and passes to children and through exec, so set-user-ID programs and file
    // capabilities grant nothing from here on.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Fail(error, "no-new-privileges");
    return true;
}

}  // namespace KivFileEvent
