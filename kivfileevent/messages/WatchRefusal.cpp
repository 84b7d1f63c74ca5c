#include "WatchRefusal.h"

namespace KivFileEvent {

FSGrabMsg WatchRefusalMessage(const WatchRefusal& refusal) {
    FSGrabMsg msg;
    msg.type = MsgType::RemoveDir;
    msg.descriptor = refusal.watch;
    msg.path = refusal.reason;
    msg.newPath = refusal.filesystemType;
    return msg;
}

bool IsWatchRefusal(const FSGrabMsg& msg) {
    return msg.type == MsgType::RemoveDir;
}

WatchRefusal ReadWatchRefusal(const FSGrabMsg& msg) {
    return WatchRefusal{msg.descriptor, msg.path, msg.newPath};
}

}  // namespace KivFileEvent
