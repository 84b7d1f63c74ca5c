#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The calling thread's capabilities, as capget and capset see them. On Linux
// each thread has its own sets; a thread starts with those of the thread
// that created it.
namespace KivFileEvent {

// One bit per capability number.
struct CapabilitySets {
    uint64_t effective = 0;
    uint64_t permitted = 0;
    uint64_t inheritable = 0;
};

bool ReadCapabilities(CapabilitySets& sets);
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
