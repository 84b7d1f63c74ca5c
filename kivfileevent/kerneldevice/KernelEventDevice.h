#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The grabber's only view of the kernel's file-system event device. Exactly one
// backend is linked into a program: the real device of the platform, or the
// pipe-fed device of the tests. Records read from a clone follow the kernel
// record format that the event decoder walks.
namespace KivFileEvent {

// What the grabber asks of a clone, in the grabber's own terms; each backend
// turns it into its native request.
struct EventDeviceCloneRequest {
    int8_t* eventList;       // one entry per event type, 1 = report it
    int32_t eventCount;      // entries in eventList
    int32_t queueDepth;      // records the kernel may queue for the clone
    int32_t* descriptorOut;  // receives the clone's descriptor
};

// Opens the device. Returns a descriptor that the caller closes once the
// clone exists, or -1 with errno set when the device is missing or refused.
int OpenEventDevice();

// Issues the clone request on an opened device. Returns a negative value with
// errno set on failure. On success *request.descriptorOut holds the clone: a
// descriptor that poll() reports readable (POLLIN) when records wait, which
// outlives the opened device and is released by process exit.
int CloneEventDevice(int deviceDescriptor, const EventDeviceCloneRequest& request);

// One read from the clone into buffer. Returns the number of bytes of whole
// records (at most size; 0 when nothing is waiting), or -1 with errno set.
ssize_t ReadEventDevice(int cloneDescriptor, char* buffer, size_t size);

}  // namespace KivFileEvent
