#pragma once

#include <cstdint>
#include <string>

// Kind of a message. The parent sends 0 to 4, the grabber sends 5; any other
// 32-bit value travels too and is only reported by the receiver.
enum class MsgType : int32_t {
    Quit = 0,
    AddDir = 1,
    RemoveDir = 2,
    StartSleep = 3,
    EndSleep = 4,
    FileEvent = 5,
};

namespace KivFileEvent {

// Kind of a file event; 0 is the value of a message that carries none.
enum EventType : int32_t {
    FileCreated = 1,
    FileDeleted = 2,
    FileRenamed = 3,
    FileModified = 4,
    DirCreated = 8,
    DirDeleted = 9,
    DirRenamed = 10,
    EventsDropped = 13,
    // Never a file event: the event of the RemoveDir message that tells of a
    // directory inside a watch that cannot be heard (WatchRefusal.h).
    DirUnheard = 14,
    // Made by the client library, never sent by the grabber: the end of the
    // differences that a rescan found after events were dropped.
    ResyncDone = 64,
};

// A watched directory. Two descriptors name the same watch only when all three
// fields are equal; the cookie is the parent's and opaque to the grabber.
class PathDescriptor {
public:
    std::wstring path;
    bool recursive = false;
    uint64_t cookie = 0xFFF;

    // The one field list, in wire order, for every archive that reads or writes it.
    template <class Archive>
    void serialize(Archive& archive, const unsigned int /*version*/) {
        archive& path;
        archive& recursive;
        archive& cookie;
    }
};

}  // namespace KivFileEvent

// The one message record of both directions.
class FSGrabMsg {
public:
    // A message with no event: type FileEvent, event 0, default descriptor, empty paths.
    FSGrabMsg();
    // A file-event message: type FileEvent and the four given fields.
    FSGrabMsg(KivFileEvent::EventType event, const KivFileEvent::PathDescriptor& descriptor, const std::string& path,
              const std::string& newPath);

    MsgType type;
    KivFileEvent::EventType event;
    KivFileEvent::PathDescriptor descriptor;
    std::string path;     // bytes as the kernel reported them
    std::string newPath;  // destination of a rename, else empty
    // Set by the client library on the differences that a rescan found;
    // not part of the message on the wire.
    bool fromRescan = false;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int /*version*/) {
        archive& type;
        archive& event;
        archive& descriptor;
        archive& path;
        archive& newPath;
    }
};
