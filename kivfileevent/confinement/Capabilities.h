#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The calling thread's capabilities, as capget and capset see them. On Linux
// each thread has its own sets; a thread starts with those of the thread
// that created it.
namespace KivFileEvent {

// The capabilities the programs name, by the kernel's numbers.
constexpr int kCapDacReadSearch = 2;  // open_by_handle_at, and reading any directory
constexpr int kCapKill = 5;           // signals to a child that runs as another user
constexpr int kCapSetPcap = 8;        // narrowing the bounding set
constexpr int kCapSysAdmin = 21;      // fanotify filesystem marks

// One bit per capability number.
struct CapabilitySets {
    uint64_t effective = 0;
    uint64_t permitted = 0;
    uint64_t inheritable = 0;
};

bool ReadCapabilities(CapabilitySets& sets);
// Whether `capability` is in the calling thread's effective set.
bool HasEffectiveCapability(int capability);
bool WriteCapabilities(const CapabilitySets& sets);

// Drops from the bounding set every capability but `keep`, when this thread
// has CAP_SETPCAP to do so (without it, it leaves the set as it is).
bool NarrowBoundingSet(const std::vector<int>& keep, std::string& error);

// Gives up every capability but `keep` (those of them this thread has stay
// effective and permitted): the bounding set is narrowed when CAP_SETPCAP
// allows it, the inheritable and ambient sets are emptied, and
// no-new-privileges is set. False with `error` naming the step that failed.
bool GiveUpCapabilitiesBut(const std::vector<int>& keep, std::string& error);

}  // namespace KivFileEvent
