#pragma once

#include <sys/types.h>

#include "GrabberSettings.h"

class MsgComm;
namespace KivFileEvent {
class EventDeviceClone;
}
namespace ProcessPipe {
class PipePair;
}

// The grabber's one loop, after start-up has made the channel and the device
// clone. Waits for the control pipe and the kernel, carries out the parent's
// messages and forwards the kernel's records, starting asleep. Returns once
// it is told to quit, the parent `parentPid` is gone, a wait fails, or the
// control stream fails for good (a bad chunk). A control pipe that reaches its
// end of file only stops being watched: the loop goes on with the kernel,
// unless asleep, when nothing could wake it any more.
//
// Sending never blocks: what the events pipe does not take is kept, up to
// settings.backlogBytes (MsgComm::KeepUnsent), and written as the pipe has
// room, while the loop goes on reading the kernel. Asleep, the loop looks at
// what the kernel holds for it now and then, and lets go of it past the same
// bound, with one events-dropped message.
//
// Runs in the grabber's only thread; `inputPair` is the channel's read pair,
// `outputPair` its write pair.
void RunGrabberLoop(ProcessPipe::PipePair& inputPair, ProcessPipe::PipePair& outputPair, MsgComm& channel,
                    KivFileEvent::EventDeviceClone& device, pid_t parentPid, const GrabberSettings& settings);
