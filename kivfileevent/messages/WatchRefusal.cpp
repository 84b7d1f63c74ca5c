/*
 * Packs two kinds of watch report into FSGrabMsg and unpacks them again. Both travel as RemoveDir,
 * and only the event, DirUnheard or not, tells them apart, so test a message before reading it.
 */
#include "WatchRefusal.h"

#include <cerrno>
#include <cstring>

namespace KivFileEvent {

// Leaves event at its default, which must differ from DirUnheard.
FSGrabMsg WatchRefusalMessage(const WatchRefusal& refusal) {
    FSGrabMsg msg;
    msg.type = MsgType::RemoveDir;
    msg.descriptor = refusal.watch;
    msg.path = refusal.reason;
    msg.newPath = refusal.filesystemType;
    return msg;
}

bool IsWatchRefusal(const FSGrabMsg& msg) {
    return msg.type == MsgType::RemoveDir && msg.event != DirUnheard;
}

WatchRefusal ReadWatchRefusal(const FSGrabMsg& msg) {
    return WatchRefusal{msg.descriptor, msg.path, msg.newPath};
}

// Here path is a real path and the reason sits in newPath; a refusal carries its reason in path.
FSGrabMsg UnheardDirectoryMessage(const UnheardDirectory& unheard) {
    FSGrabMsg msg;
    msg.type = MsgType::RemoveDir;
    msg.event = DirUnheard;
    msg.descriptor = unheard.watch;
    msg.path = unheard.path;
    msg.newPath = unheard.reason;
    return msg;
}

bool IsUnheardDirectory(const FSGrabMsg& msg) {
    return msg.type == MsgType::RemoveDir && msg.event == DirUnheard;
}

UnheardDirectory ReadUnheardDirectory(const FSGrabMsg& msg) {
    return UnheardDirectory{msg.descriptor, msg.path, msg.newPath};
}

std::string UnheardReason(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return "the grabber's user may not read it (root can watch it)";
        // For a fanotify mark, ENOSPC means the mark limit, not a full disk.
        case ENOSPC:
            return "the user's fanotify marks are used up (/proc/sys/fs/fanotify/max_user_marks)";
        default:
            return std::string("it cannot be marked: ") + std::strerror(error);
    }
}

}  // namespace KivFileEvent
