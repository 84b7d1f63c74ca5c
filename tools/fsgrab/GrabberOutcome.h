#pragma once

#include <string>
#include <vector>

#include "GrabberClient.h"

// What fsgrab makes of the grabber's own output lines and of its end.
namespace Fsgrab {

// The grabber's chatter about each control message; everything else it
// prints on standard output reports a fault.
bool IsGrabberChatter(const std::string& line);
// The chatter that tells it has taken a watch, and that it is awake.
bool TookWatch(const std::string& line);
bool WokeUp(const std::string& line);

// What the grabber said about the kernel event device, if anything.
enum class DeviceTrouble {
    None,
    NoRights,     // it could not open the device (without root rights)
    CloneFailed,  // it opened the device but could not take its clone
};
DeviceTrouble DeviceTroubleIn(const std::string& line);

// The lines fsgrab prints, without newlines, when the grabber ended without
// being told to: how it ended, and for a refused device what to do.
std::vector<std::string> DescribeUnexpectedEnd(const KivFileEvent::GrabberEnd& end, DeviceTrouble trouble);

// How a grabber ended, for -v: "exit status 0", "signal 9 (Killed)", ...
std::string DescribeEnd(const KivFileEvent::GrabberEnd& end);

}  // namespace Fsgrab
