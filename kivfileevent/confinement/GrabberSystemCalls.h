#pragma once

#include <vector>

#include "SystemCallFilter.h"

// The system calls the grabber makes once it is confined: its loop, the
// kernel device's reads, walks and marks (in the owner's thread and the
// device's own threads), the pipes, and the C and C++ runtimes under them.
namespace KivFileEvent {

std::vector<AllowedCall> GrabberSystemCalls();

}  // namespace KivFileEvent
