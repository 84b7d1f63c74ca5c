/*
 * Builds FileEvent messages from copied arguments, or with event 0, which no enumerator names;
 * fromRescan stays false in both.
 */
#include "FSGrabMsg.h"

FSGrabMsg::FSGrabMsg() : type(MsgType::FileEvent), event(static_cast<KivFileEvent::EventType>(0)) {}

FSGrabMsg::FSGrabMsg(KivFileEvent::EventType eventKind, const KivFileEvent::PathDescriptor& watch,
                     const std::string& eventPath, const std::string& renamedPath)
    : type(MsgType::FileEvent), event(eventKind), descriptor(watch), path(eventPath), newPath(renamedPath) {}
