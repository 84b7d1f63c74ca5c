#include "EventDecoder.h"

#include <cstdint>
#include <cstring>

#include "KernelRecordFormat.h"

// The record layout and its constants.
using namespace KivFileEvent;

namespace {

// Fields may start at any byte of the batch, so they are copied out rather than cast.
template <class Value>
Value ReadAt(const char* buffer, int offset) {
    Value value;
    std::memcpy(&value, buffer + offset, sizeof value);
    return value;
}

bool Fits(int cursor, int length, int width) {
    return length - cursor >= width;
}

}  // namespace

bool GetPath(std::vector<FSGrabEntry>& watchList, const char* buffer, int length, int& cursor, std::string& firstPath,
             std::string& secondPath, bool& isDirectory, KivFileEvent::PathDescriptor& descriptor) {
    if (cursor < 0 || cursor > length || !Fits(cursor, length, FSE_RECORD_HEADER_SIZE)) {
        cursor = -1;
        return false;
    }
    cursor += FSE_RECORD_HEADER_SIZE;
    bool sawPath = false;

    for (;;) {
        if (!Fits(cursor, length, 2)) {
            cursor = -1;
            return false;
        }
        const uint16_t argumentType = ReadAt<uint16_t>(buffer, cursor);
        cursor += 2;
        if (argumentType == FSE_ARG_DONE) return sawPath;

        if (!Fits(cursor, length, 2)) {
            cursor = -1;
            return false;
        }
        const int payloadLength = ReadAt<uint16_t>(buffer, cursor);
        cursor += 2;
        if (!Fits(cursor, length, payloadLength)) {
            cursor = -1;
            return false;
        }
        const char* payload = buffer + cursor;

        if (argumentType == FSE_ARG_VNODE || argumentType == FSE_ARG_STRING || argumentType == FSE_ARG_PATH) {
            // Without a zero byte the path is the whole payload, never more.
            const void* zero = std::memchr(payload, 0, static_cast<size_t>(payloadLength));
            const size_t pathLength = zero ? static_cast<size_t>(static_cast<const char*>(zero) - payload)
                                           : static_cast<size_t>(payloadLength);
            std::string& target = sawPath ? secondPath : firstPath;
            target.assign(payload, pathLength);
            if (!GetWatchPath(watchList, target, descriptor)) target.clear();
            sawPath = true;
        } else if (argumentType == FSE_ARG_MODE) {
            // The mode is read as four bytes even from a shorter payload; only the batch bounds it.
            if (!Fits(cursor, length, 4)) {
                cursor = -1;
                return false;
            }
            isDirectory = (ReadAt<uint32_t>(buffer, cursor) & FSE_MODE_TYPE_MASK) == FSE_MODE_DIRECTORY;
        } else if (argumentType < FSE_ARG_INT32 || argumentType > FSE_ARG_GID) {
            // Type 0 and the kinds this decoder cannot step through end the walk here.
            cursor += payloadLength;
            return sawPath;
        }
        cursor += payloadLength;
    }
}

void SendSignal(MsgComm& channel, std::vector<FSGrabEntry>& watchList, const char* buffer, int length) {
    // Kept across records only to reuse their storage; every record starts them afresh.
    std::string firstPath;
    std::string secondPath;

    int cursor = 0;
    while (cursor >= 0 && cursor < length) {
        if (!Fits(cursor, length, 4)) return;
        const int32_t eventType = ReadAt<int32_t>(buffer, cursor);
        KivFileEvent::PathDescriptor descriptor;
        firstPath.clear();
        secondPath.clear();
        bool isDirectory = false;

        const bool walked = GetPath(watchList, buffer, length, cursor, firstPath, secondPath, isDirectory, descriptor);
        if (cursor < 0) return;  // the record runs past the batch: nothing of it is trusted

        const std::string none;
        switch (eventType) {
            case FSE_EVENTS_DROPPED:
                // Whatever the arguments held, with the default descriptor; sent only once the
                // record is known to lie inside the batch.
                channel.SendMsg(FSGrabMsg(EventsDropped, PathDescriptor(), none, none));
                break;
            case FSE_CREATE_FILE:
                if (walked && !firstPath.empty()) channel.SendMsg(FSGrabMsg(FileCreated, descriptor, firstPath, none));
                break;
            case FSE_DELETE:
                if (walked && !firstPath.empty())
                    channel.SendMsg(FSGrabMsg(isDirectory ? DirDeleted : FileDeleted, descriptor, firstPath, none));
                break;
            case FSE_RENAME:
                // A rename that crosses the edge of the watched tree is, seen from inside, a
                // deletion of the source or a creation of the destination.
                if (!walked) break;
                if (!firstPath.empty() && !secondPath.empty())
                    channel.SendMsg(
                        FSGrabMsg(isDirectory ? DirRenamed : FileRenamed, descriptor, firstPath, secondPath));
                else if (!firstPath.empty())
                    channel.SendMsg(FSGrabMsg(isDirectory ? DirDeleted : FileDeleted, descriptor, firstPath, none));
                else if (!secondPath.empty())
                    channel.SendMsg(FSGrabMsg(isDirectory ? DirCreated : FileCreated, descriptor, secondPath, none));
                break;
            case FSE_CONTENT_MODIFIED:
                // A directory's content changes with every entry in it, which the parent hears about anyway.
                if (walked && !firstPath.empty() && !isDirectory)
                    channel.SendMsg(FSGrabMsg(FileModified, descriptor, firstPath, none));
                break;
            case FSE_CREATE_DIR:
                if (walked && !firstPath.empty()) channel.SendMsg(FSGrabMsg(DirCreated, descriptor, firstPath, none));
                break;
            default:
                break;
        }
    }
}
