// The grabber process: a child that a parent starts with two pipe descriptors,
// takes its orders over one of them and reports file events over the other.
// This is its start-up; GrabberLoop runs it from there.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>

#include "GrabberCommandLine.h"
#if defined(__linux__)
#include "Capabilities.h"
#include "GrabberSystemCalls.h"
#include "SystemCallFilter.h"
#include "UserSwitch.h"
#endif
#include "GrabberLines.h"
#include "GrabberLogHandler.h"
#include "GrabberLoop.h"
#include "KernelEventDevice.h"
#include "KivCore.h"
#include "MsgComm.h"
#include "ProcessPipeCommunication.h"
#include "StopSignals.h"

// Set before any code runs, so the pipe library can report from the first
// instruction on. Defined here, next to main, so that the library's null
// default is never linked in.
KivCore::LogHandler KivCore::pGlobalLogHandler = FSEventGrabberLogHandler;

namespace {

constexpr int32_t REQUESTED_EVENT_TYPES = 9;
constexpr int8_t REPORT_EVENT = 1;
constexpr int32_t KERNEL_QUEUE_DEPTH = 1024;

}  // namespace

int main(int argc, char** argv) {
    // The parent reads our lines through pipes; nothing may sit in a buffer.
    setbuf(stdout, nullptr);
    setbuf(stderr, nullptr);
    // Noted first: a parent that ends while the device is being set up must
    // not be mistaken for whoever takes the grabber over.
    const pid_t parentPid = getppid();

    GrabberSettings settings;
    int first = 1;
    const char* badOption = nullptr;
    if (!ReadGrabberOptions(argc, argv, first, settings, badOption)) {
        printf("Error: unknown option or value %s\n", badOption);
        return 1;
    }
    if (argc - first != 2) {
        printf("Usage: %s <readpipe> <writepipe>\n", argv[0]);
        return 1;
    }

    std::istringstream readArgument(argv[first]);
    std::istringstream writeArgument(argv[first + 1]);
    int readDescriptor = -1;
    int writeDescriptor = -1;
    readArgument >> readDescriptor;
    if (readArgument.fail()) {
        printf("Error: unable to parse pipe fd arguments %s and %s\n", argv[first], argv[first + 1]);
        return 1;
    }
    writeArgument >> writeDescriptor;
    if (writeArgument.fail()) {
        printf("Error: unable to parse pipe fd arguments %s and %s\n", argv[first], argv[first + 1]);
        return 1;
    }

    // Declared in this order so that leaving main destroys the channel, the
    // output pair and the input pair, in turn.
    ProcessPipe::PipePair inputPair(readDescriptor, -1);
    ProcessPipe::PipePair outputPair(-1, writeDescriptor);
    MsgComm channel(inputPair, outputPair);

    const int deviceDescriptor = KivFileEvent::OpenEventDevice();
    if (deviceDescriptor < 0) {
        puts(KivFileEvent::GrabberLines::kNoRights);
        return -1;
    }

#if defined(__linux__)
    // Root was needed to open the device and no longer: the rest, walks and
    // marks of trees that others write included, runs as a user that owns
    // nothing, with the two capabilities the Linux device uses (marking
    // filesystems, opening directories by handle). Before Clone, which
    // starts the device's own threads: they begin with what this one holds.
    // Started by an ordinary user, it stays that user and hears by marks on
    // the directories that user may read.
    KivFileEvent::Identity identity;
    std::string confinementError;
    if (!KivFileEvent::IdentityFromEnvironment(identity, confinementError) ||
        !KivFileEvent::SwitchToIdentity(identity, {KivFileEvent::kCapSysAdmin, KivFileEvent::kCapDacReadSearch},
                                        confinementError)) {
        printf("Error: cannot give up root: %s. Disabled file events.\n", confinementError.c_str());
        return -1;
    }
#endif

    // What the grabber asks for. The pipe device checks it and a macOS clone
    // applies it; the Linux device reads neither the list (every change it
    // makes is one asked for) nor the depth (fanotify's queue bound is the
    // system's), as FanotifyEventDevice.cpp explains.
    int8_t eventList[REQUESTED_EVENT_TYPES];
    for (int8_t& entry : eventList) {
        entry = REPORT_EVENT;
    }
    int32_t kernelDescriptor = -1;
    KivFileEvent::EventDeviceCloneRequest request;
    request.eventList = eventList;
    request.eventCount = REQUESTED_EVENT_TYPES;
    request.queueDepth = KERNEL_QUEUE_DEPTH;
    request.descriptorOut = &kernelDescriptor;
    // A burst faster than the grabber reads waits in the kernel, however
    // long; the loop bounds it (GrabberSettings::backlogBytes).
    request.unlimitedQueue = true;
    KivFileEvent::EventDeviceClone device;
    if (!device.Clone(deviceDescriptor, request)) {
        const int error = errno;
        printf("%s%s(%d).\n", KivFileEvent::GrabberLines::kCloneFailed, strerror(error), error);
        return -1;
    }
    close(deviceDescriptor);
    const std::string listening = settings.sayListening ? device.Listening() : std::string();
    if (!listening.empty()) printf("%s%s\n", KivFileEvent::GrabberLines::kListening, listening.c_str());
#if defined(__linux__)
    if (!KivFileEvent::AllowOnlySystemCalls(KivFileEvent::GrabberSystemCalls(), confinementError)) {
        printf("Error: cannot install the system call filter: %s. Disabled file events.\n", confinementError.c_str());
        return -1;
    }
#endif

    if (kernelDescriptor < 0 || parentPid <= 0) {
        return 0;
    }
    // After the last change of credentials, which would clear it.
    if (!EndWithParent(parentPid)) {
        return 0;
    }

    RunGrabberLoop(inputPair, outputPair, channel, device, parentPid, settings);
    return 0;
}
