#include "GrabberOutcome.h"

#include <cstring>

#include "GrabberLines.h"

namespace Fsgrab {

namespace {

// A line shorter than the prefix compares unequal, so it gives false without a length check.
bool StartsWith(const std::string& line, const char* prefix) {
    return line.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

bool IsGrabberChatter(const std::string& line) {
    return StartsWith(line, KivFileEvent::GrabberLines::kReceived) ||
           StartsWith(line, KivFileEvent::GrabberLines::kReceivedSignal) ||
           StartsWith(line, KivFileEvent::GrabberLines::kListening);
}

bool TookWatch(const std::string& line) {
    return line == KivFileEvent::GrabberLines::kReceivedAddDir;
}

bool WokeUp(const std::string& line) {
    return line == KivFileEvent::GrabberLines::kReceivedEndSleep;
}

DeviceTrouble DeviceTroubleIn(const std::string& line) {
    if (line == KivFileEvent::GrabberLines::kNoRights) {
        return DeviceTrouble::NoRights;
    }
    // Matched by prefix, unlike the line above, so more text may follow the constant.
    if (StartsWith(line, KivFileEvent::GrabberLines::kCloneFailed)) {
        return DeviceTrouble::CloneFailed;
    }
    return DeviceTrouble::None;
}

std::string DescribeEnd(const KivFileEvent::GrabberEnd& end) {
    if (end.exited) {
        return "exit status " + std::to_string(end.exitStatus);
    }
    if (end.signaled) {
        // strsignal may return null on some systems; then the number stands alone.
        const char* name = strsignal(end.signalNumber);
        return "signal " + std::to_string(end.signalNumber) + (name != nullptr ? std::string(" (") + name + ")" : "");
    }
    return "an unknown way (it could not be waited for)";
}

std::vector<std::string> DescribeUnexpectedEnd(const KivFileEvent::GrabberEnd& end, DeviceTrouble trouble) {
    // The grabber ends with -1, seen as 255, when the device cannot be used.
    bool deviceRefused = end.exited && end.exitStatus == 255;
    // The reported trouble counts only together with exit status 255. After NoRights, a grabber
    // killed by signal 9 is still described by its signal.
    if (deviceRefused && trouble == DeviceTrouble::NoRights) {
        return {std::string("cannot watch: reading file events needs root rights, and the grabber could not "
                            "open the kernel's event interface (") +
                    KIV_EVENT_INTERFACE + ")",
                "run fsgrab as root, for example with sudo"};
    }
    // Covers CloneFailed as well as a 255 without any recognised line, so this more general
    // wording must come after the NoRights case.
    if (deviceRefused) {
        return {"cannot watch: the grabber could not set up the file event device (exit status 255)",
                "watching needs root rights: run fsgrab as root, for example with sudo"};
    }
    return {"the grabber ended on its own, by " + DescribeEnd(end)};
}

}  // namespace Fsgrab
