#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

// The grabber's only view of the kernel's file-system event device. Exactly one
// backend is linked into a program: the real device of the platform, or the
// pipe-fed device of the tests. Records read from a clone follow the kernel
// record format that the event decoder walks (KernelRecordFormat.h).
namespace KivFileEvent {

// What the grabber asks of a clone, in the grabber's own terms; each backend
// turns it into its native request.
struct EventDeviceCloneRequest {
    int8_t* eventList;       // one entry per event type, 1 = report it
    int32_t eventCount;      // entries in eventList
    int32_t queueDepth;      // records the kernel may queue for the clone
    int32_t* descriptorOut;  // receives the clone's descriptor (Descriptor())
    // The kernel queues without a bound of its own; the reader keeps what
    // waits bounded (QueuedBytes). Otherwise the kernel drops past its bound.
    bool unlimitedQueue = false;
};

// Whether a clone can hear the changes under a watched directory. A watch
// that cannot be heard is refused, so that it never looks like a quiet one.
struct WatchOutcome {
    bool taken = true;
    std::string filesystemType;  // of the filesystem that refused, when one did
    std::string reason;          // why, in words for a person; empty when taken
};

// Opens the device. Returns a descriptor that the caller closes once the
// clone exists, or -1 with errno set when the device is missing or refused.
int OpenEventDevice();

// A private clone of the device: its own queue of records, and whatever the
// backend needs to fill it (threads and descriptors included), all owned here
// and released by the destructor. Move-only. Every member runs in the thread
// that owns the object; a backend's own threads never call back into it.
class EventDeviceClone {
public:
    EventDeviceClone() = default;
    ~EventDeviceClone() = default;
    EventDeviceClone(EventDeviceClone&&) noexcept = default;
    EventDeviceClone& operator=(EventDeviceClone&&) noexcept = default;
    EventDeviceClone(const EventDeviceClone&) = delete;
    EventDeviceClone& operator=(const EventDeviceClone&) = delete;

    // Issues the clone request on an opened device, which the caller still
    // owns and may close afterwards. False with errno set on failure; a clone
    // is made at most once per object. On success *request.descriptorOut
    // holds Descriptor(). A backend may give up, for the calling thread, the
    // privileges that it no longer needs once the clone exists.
    bool Clone(int deviceDescriptor, const EventDeviceCloneRequest& request);

    // How the clone hears changes and what that costs, in words for a person
    // ("by ..."); empty where there is nothing to tell.
    std::string Listening() const;

    // A descriptor that poll() reports readable (POLLIN) while records wait;
    // -1 before a successful Clone. It belongs to the object: never close it.
    int Descriptor() const;

    // About how many bytes of records wait to be read, in the backend's own
    // measure; 0 when it cannot tell. Lets a reader that does not read
    // (asleep) keep what waits for it bounded.
    size_t QueuedBytes() const;

    // One read into buffer. Returns the number of bytes of whole records (at
    // most size; 0 when nothing is waiting), or -1 with errno set.
    ssize_t Read(char* buffer, size_t size);

    // Hints of interest: the directories whose trees the grabber's watch list
    // reports from, UTF-8 bytes as the watch list holds them; `recursive` as
    // the watch's own flag. Each add is matched by one remove with the same
    // arguments; equal watches may be added more than once. A backend may
    // leave out what lies outside every watched tree, and may ignore the
    // hints altogether. Records still pass the watch list and the decoder,
    // which alone decide what is reported. A watch whose own directory lies
    // on a filesystem the backend cannot hear is refused and kept nowhere:
    // no remove follows it.
    WatchOutcome AddWatchedDirectory(const std::string& path, bool recursive);
    void RemoveWatchedDirectory(const std::string& path, bool recursive);

    struct State;  // each backend's own

private:
    // Defined by each backend beside its State, so that the rest of the
    // object's life needs no backend at all.
    struct DeleteState {
        void operator()(State* state) const;
    };
    std::unique_ptr<State, DeleteState> state_;
};

}  // namespace KivFileEvent
