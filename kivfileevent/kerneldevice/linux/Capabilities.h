#pragma once

#include <vector>

// The calling thread's capabilities. On Linux each thread has its own sets;
// a thread starts with those of the thread that created it.
namespace KivFileEvent {

constexpr int kCapDacReadSearch = 2;  // open_by_handle_at, and reading any directory
constexpr int kCapSysAdmin = 21;      // fanotify filesystem marks

bool HasEffectiveCapability(int capability);

// Keeps `keep` (as far as this thread has them) effective and permitted and
// gives up every other capability: the inheritable and ambient sets are
// emptied, the bounding set is narrowed when this thread may narrow it, and
// no program it executes can gain privileges. Call it before starting the
// threads that are to share the reduced sets. False with errno set when the
// sets could not be changed.
bool KeepOnlyCapabilities(const std::vector<int>& keep);

}  // namespace KivFileEvent
