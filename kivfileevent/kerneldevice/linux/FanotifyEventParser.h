#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FileHandleKey.h"

// One fanotify event of a group that reports directory handles, names and
// target handles, taken out of the kernel's read buffer.
namespace KivFileEvent {

struct KernelChange {
    uint64_t mask = 0;  // FAN_* bits; several when the kernel merged events
    int32_t pid = 0;
    FileHandleKey directory;     // parent of the changed entry
    std::string name;            // the entry's name in it
    FileHandleKey oldDirectory;  // a rename's source side
    std::string oldName;
    FileHandleKey newDirectory;  // a rename's destination side
    std::string newName;
    FileHandleKey target;    // the object itself
    int64_t receivedAt = 0;  // monotonic nanoseconds
    int64_t timestamp = 0;   // wall-clock nanoseconds, stamped when read
    bool lossHere = false;   // not the kernel's: a loss the device knows of, in its place in the stream
};

// Runs in the thread that owns the device clone, which reads the queue.
// Appends the events of one read result to `changes`. Stops at the first
// event that does not fit the buffer or has a foreign metadata version; any
// event descriptor the kernel put in is closed. Returns the events taken.
size_t ParseFanotifyEvents(const char* buffer, size_t length, std::vector<KernelChange>& changes);

}  // namespace KivFileEvent
