#include "EventDecoder.h"

#include <cstdint>
#include <cstring>

#include "KernelRecordFormat.h"
#include "MsgComm.h"
#include "WatchRefusal.h"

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

bool GetPath(const WatchList& watchList, const char* buffer, int length, int& cursor, RecordArguments& arguments) {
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
            std::string_view path(payload, pathLength);
            const FSGrabEntry* watch = FindWatch(watchList, path);
            if (watch != nullptr) {
                arguments.watch = watch;
            } else {
                path = std::string_view();
            }
            (sawPath ? arguments.secondPath : arguments.firstPath) = path;
            sawPath = true;
        } else if (argumentType == FSE_ARG_MODE) {
            // The mode is read as four bytes even from a shorter payload; only the batch bounds it.
            if (!Fits(cursor, length, 4)) {
                cursor = -1;
                return false;
            }
            arguments.isDirectory = (ReadAt<uint32_t>(buffer, cursor) & FSE_MODE_TYPE_MASK) == FSE_MODE_DIRECTORY;
        } else if (argumentType == FSE_ARG_INT32 && payloadLength == 4) {
            arguments.number = ReadAt<int32_t>(buffer, cursor);
        } else if (argumentType < FSE_ARG_INT32 || argumentType > FSE_ARG_GID) {
            // Type 0 and the kinds this decoder cannot step through end the walk here.
            cursor += payloadLength;
            return sawPath;
        }
        cursor += payloadLength;
    }
}

void EventDecoder::Send(const MessageSink& deliver, EventType event, const FSGrabEntry* watch, std::string_view path,
                        std::string_view newPath) {
    message_.event = event;
    PathDescriptor& descriptor = message_.descriptor;
    if (watch != nullptr) {
        descriptor.path.assign(watch->path);
        descriptor.recursive = watch->recursive;
        descriptor.cookie = watch->cookie;
    } else {
        const PathDescriptor none;
        descriptor.path.assign(none.path);
        descriptor.recursive = none.recursive;
        descriptor.cookie = none.cookie;
    }
    message_.path.assign(path.data(), path.size());
    message_.newPath.assign(newPath.data(), newPath.size());
    deliver(message_);
}

int EventDecoder::DecodeBatch(const WatchList& watchList, const char* buffer, int length, const MessageSink& deliver) {
    int records = 0;
    int cursor = 0;
    while (cursor >= 0 && cursor < length) {
        if (!Fits(cursor, length, 4)) break;
        const int32_t eventType = ReadAt<int32_t>(buffer, cursor);
        // Every record starts afresh: nothing of one colours the next.
        RecordArguments found;
        const bool walked = GetPath(watchList, buffer, length, cursor, found);
        if (cursor < 0) break;  // the record runs past the batch: nothing of it is trusted
        ++records;

        const std::string_view first = found.firstPath;
        const std::string_view second = found.secondPath;
        const bool isDirectory = found.isDirectory;
        switch (eventType) {
            case FSE_EVENTS_DROPPED:
                // Whatever the arguments held, with the default descriptor; sent only once the
                // record is known to lie inside the batch.
                Send(deliver, EventsDropped, nullptr, {});
                break;
            case FSE_CREATE_FILE:
                if (walked && !first.empty()) Send(deliver, FileCreated, found.watch, first);
                break;
            case FSE_DELETE:
                if (walked && !first.empty()) Send(deliver, isDirectory ? DirDeleted : FileDeleted, found.watch, first);
                break;
            case FSE_RENAME:
                // A rename that crosses the edge of the watched tree is, seen from inside, a
                // deletion of the source or a creation of the destination.
                if (!walked) break;
                if (!first.empty() && !second.empty())
                    Send(deliver, isDirectory ? DirRenamed : FileRenamed, found.watch, first, second);
                else if (!first.empty())
                    Send(deliver, isDirectory ? DirDeleted : FileDeleted, found.watch, first);
                else if (!second.empty())
                    Send(deliver, isDirectory ? DirCreated : FileCreated, found.watch, second);
                break;
            case FSE_CONTENT_MODIFIED:
                // A directory's content changes with every entry in it, which the parent hears about anyway.
                if (walked && !first.empty() && !isDirectory) Send(deliver, FileModified, found.watch, first);
                break;
            case FSE_CREATE_DIR:
                if (walked && !first.empty()) Send(deliver, DirCreated, found.watch, first);
                break;
            case FSE_UNHEARD_DIRECTORY:
                if (walked && !first.empty()) {
                    // Told as the one kind of message besides a refusal that is not a file event.
                    message_.type = MsgType::RemoveDir;
                    Send(deliver, DirUnheard, found.watch, first, UnheardReason(found.number));
                    message_.type = MsgType::FileEvent;
                }
                break;
            default:
                break;
        }
    }
    return records;
}

int SendSignal(EventDecoder& decoder, MsgComm& channel, const WatchList& watchList, const char* buffer, int length) {
    // One batch of records leaves in as few writes as the pipe allows. A
    // failed send is not looked at: the parent learns of a lost pipe on its own side.
    channel.BeginBatch();
    const int records = decoder.DecodeBatch(watchList, buffer, length,
                                            [&channel](const FSGrabMsg& message) { channel.SendMsg(message); });
    channel.EndBatch();
    return records;
}
