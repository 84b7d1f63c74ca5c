#pragma once

#include <string>

#include "FSGrabMsg.h"

// A watch the grabber will not take, because it could never report: told to
// the parent as data, in the one message the grabber sends that is not a file
// event. It reuses the kind that takes a watch away (MsgType::RemoveDir), so
// a parent that knows nothing of it, and reads only file events, passes it by:
//
//   type        RemoveDir (2)
//   event       0
//   descriptor  the adddir's descriptor, exactly as the parent sent it
//   path        why, in words for a person ("the proc filesystem mounted at
//               /proc shows the kernel's own state, ...")
//   newPath     the type of the filesystem that refused it ("proc"), or empty
//               when the path itself is at fault
//
// It comes at most once per adddir, before any later message of the
// grabber's; a watch that took gets no reply. A refused watch is kept
// nowhere, so no removedir needs to follow it.
namespace KivFileEvent {

struct WatchRefusal {
    PathDescriptor watch;
    std::string reason;
    std::string filesystemType;
};

FSGrabMsg WatchRefusalMessage(const WatchRefusal& refusal);

// Whether a message from the grabber is a refusal; only then is ReadWatchRefusal's answer meaningful.
bool IsWatchRefusal(const FSGrabMsg& msg);
WatchRefusal ReadWatchRefusal(const FSGrabMsg& msg);

// A directory inside a watch that the grabber cannot hear, most often one
// that its user may not read, while the rest of the watch goes on. The same
// kind of message, so that a parent reading only file events passes it by:
//
//   type        RemoveDir (2)
//   event       DirUnheard (14)
//   descriptor  the watch's, exactly as the parent sent it
//   path        the directory, UTF-8 bytes as events give paths
//   newPath     why, in words for a person
//
// It comes when a walk of the tree meets the directory: as the watch is
// added, or later, when such a directory is made or moved into the tree.
// Nothing that happens inside it is reported, nor is a rescan able to see it.
struct UnheardDirectory {
    PathDescriptor watch;
    std::string path;
    std::string reason;
};

FSGrabMsg UnheardDirectoryMessage(const UnheardDirectory& unheard);
bool IsUnheardDirectory(const FSGrabMsg& msg);
UnheardDirectory ReadUnheardDirectory(const FSGrabMsg& msg);

// Why a directory is unheard, from the error that kept it so.
std::string UnheardReason(int error);

}  // namespace KivFileEvent
