#include "Capabilities.h"

#include <cerrno>
#include <cstdint>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace KivFileEvent {

namespace {

// capget(2)'s argument blocks, version 3: two 32-bit words per set.
struct CapabilityHeader {
    uint32_t version;
    int pid;
};
struct CapabilitySet {
    uint32_t effective;
    uint32_t permitted;
    uint32_t inheritable;
};
constexpr uint32_t kCapabilityVersion3 = 0x20080522;
constexpr int kCapSetPcap = 8;

bool GetSets(CapabilitySet (&sets)[2]) {
    CapabilityHeader header{kCapabilityVersion3, 0};
    return syscall(SYS_capget, &header, sets) == 0;
}

bool Has(const CapabilitySet (&sets)[2], uint32_t CapabilitySet::*set, int capability) {
    return capability >= 0 && capability < 64 && ((sets[capability / 32].*set >> (capability % 32)) & 1u);
}

}  // namespace

bool HasEffectiveCapability(int capability) {
    CapabilitySet sets[2] = {};
    return GetSets(sets) && Has(sets, &CapabilitySet::effective, capability);
}

bool KeepOnlyCapabilities(const std::vector<int>& keep) {
    CapabilitySet now[2] = {};
    if (!GetSets(now)) return false;
    auto kept = [&](int capability) {
        for (int wanted : keep)
            if (wanted == capability) return true;
        return false;
    };
    // The bounding set first, while CAP_SETPCAP may still be ours; the
    // kernel's last capability is the first that PR_CAPBSET_READ refuses.
    if (Has(now, &CapabilitySet::effective, kCapSetPcap)) {
        for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability)
            if (!kept(capability) && prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return false;
    }
    // The kernel would clear them with the inheritable set below; said outright.
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    CapabilitySet reduced[2] = {};
    for (int capability : keep) {
        if (!Has(now, &CapabilitySet::permitted, capability)) continue;
        reduced[capability / 32].permitted |= 1u << (capability % 32);
        reduced[capability / 32].effective |= 1u << (capability % 32);
    }
    CapabilityHeader header{kCapabilityVersion3, 0};
    if (syscall(SYS_capset, &header, reduced) != 0) return false;
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

}  // namespace KivFileEvent
