// The grabber process: a child that a parent starts with two pipe descriptors,
// takes its orders over one of them and reports file events over the other.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "EventDecoder.h"
#include "FSGrabMsg.h"
#include "GrabberLogHandler.h"
#include "KernelEventDevice.h"
#include "KivCore.h"
#include "MsgComm.h"
#include "ProcessPipeCommunication.h"
#include "WaitForData.h"
#include "WatchList.h"

// Set before any code runs, so the pipe library can report from the first
// instruction on. Defined here, next to main, so that the library's null
// default is never linked in.
KivCore::LogHandler KivCore::pGlobalLogHandler = FSEventGrabberLogHandler;

namespace {

constexpr size_t READ_BUFFER_SIZE = 2 * 1024 * 1024;
constexpr int32_t REQUESTED_EVENT_TYPES = 9;
constexpr int8_t REPORT_EVENT = 1;
constexpr int32_t KERNEL_QUEUE_DEPTH = 1024;

// The parent counts as gone once this process has been handed to another
// parent, or once nothing answers to the noted pid. A kill() refused with
// EPERM still proves that the process exists (a parent of another user), and
// a pid reused by a stranger is caught by the getppid() test.
bool ParentIsGone(pid_t parentPid) {
    if (getppid() != parentPid) {
        return true;
    }
    return kill(parentPid, 0) == -1 && errno == ESRCH;
}

// Receives one control message and carries it out. Returns true for quit.
// controlStreamLive turns false when the input stream can never deliver again.
bool ReceiveControlMessage(MsgComm& channel, std::vector<FSGrabEntry>& watchList,
                           KivFileEvent::EventDeviceClone& device, bool& asleep, bool& controlStreamLive) {
    FSGrabMsg message;
    if (!channel.GetMsg(message)) {
        puts("error in GetMsg");
        // The channel never resets its stream's state, and an istream with eof,
        // fail or bad set refuses every later extraction: no message can come
        // through it again. A refused archive header leaves the state good and
        // the stream in use.
        if (!channel.inStream || !channel.inStream->good()) {
            controlStreamLive = false;
        }
        return false;
    }
    switch (message.type) {
        case MsgType::Quit:
            puts("- received msg -- quit");
            return true;
        case MsgType::AddDir:
            puts("- received msg -- adddir");
            AddDir(watchList, message.descriptor);
            device.AddWatchedDirectory(watchList.back().utf8Path, message.descriptor.recursive);
            break;
        case MsgType::RemoveDir:
            puts("- received msg -- removedir");
            // The device hears of each entry that goes, as it heard of each that came.
            for (const FSGrabEntry& entry : watchList) {
                if (entry.path == message.descriptor.path && entry.recursive == message.descriptor.recursive &&
                    entry.cookie == message.descriptor.cookie) {
                    device.RemoveWatchedDirectory(entry.utf8Path, entry.recursive);
                }
            }
            RemoveDir(watchList, message.descriptor);
            break;
        case MsgType::StartSleep:
            puts("- received msg -- startsleep");
            asleep = true;
            break;
        case MsgType::EndSleep:
            puts("- received msg -- endsleep");
            asleep = false;
            break;
        default:
            printf("- received msg -- %d\n", static_cast<int>(message.type));
            break;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // The parent reads our lines through pipes; nothing may sit in a buffer.
    setbuf(stdout, nullptr);
    setbuf(stderr, nullptr);

    if (argc != 3) {
        printf("Usage: %s <readpipe> <writepipe>\n", argv[0]);
        return 1;
    }

    std::istringstream readArgument(argv[1]);
    std::istringstream writeArgument(argv[2]);
    int readDescriptor = -1;
    int writeDescriptor = -1;
    readArgument >> readDescriptor;
    if (readArgument.fail()) {
        printf("Error: unable to parse pipe fd arguments %s and %s\n", argv[1], argv[2]);
        return 1;
    }
    writeArgument >> writeDescriptor;
    if (writeArgument.fail()) {
        printf("Error: unable to parse pipe fd arguments %s and %s\n", argv[1], argv[2]);
        return 1;
    }

    // Declared in this order so that leaving main destroys the buffer, the
    // watch list, the channel, the output pair and the input pair, in turn.
    ProcessPipe::PipePair inputPair(readDescriptor, -1);
    ProcessPipe::PipePair outputPair(-1, writeDescriptor);
    MsgComm channel(inputPair, outputPair);
    std::vector<FSGrabEntry> watchList;

    const int deviceDescriptor = KivFileEvent::OpenEventDevice();
    if (deviceDescriptor < 0) {
        puts("Could not open '/dev/fsevents' without root rights. Disabled file events.");
        return -1;
    }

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
    KivFileEvent::EventDeviceClone device;
    if (!device.Clone(deviceDescriptor, request)) {
        const int error = errno;
        printf("Error cloning fd, disabled file events: %s(%d).\n", strerror(error), error);
        return -1;
    }
    close(deviceDescriptor);

    const pid_t parentPid = getppid();
    if (kernelDescriptor < 0 || parentPid <= 0) {
        return 0;
    }

    std::vector<char> buffer(READ_BUFFER_SIZE);
    bool asleep = true;
    bool controlStreamLive = true;
    // Stands in for the control pipe once that can deliver nothing more.
    ProcessPipe::PipePair noControlPipe(-1, -1);
    noControlPipe.valid = false;

    for (;;) {
        const bool watchControlPipe = inputPair.valid && controlStreamLive;
        // Asleep without the pipe, nothing could ever wake the wait again.
        if (!watchControlPipe && asleep) {
            break;
        }
        bool pipeReady = false;
        bool kernelReady = false;
        // Records stay queued while asleep; watching them then would only
        // turn the loop without end.
        if (!WaitForData(watchControlPipe ? inputPair : noControlPipe, asleep ? -1 : kernelDescriptor, pipeReady,
                         kernelReady)) {
            break;
        }

        bool quit = false;
        if (pipeReady) {
            quit = ReceiveControlMessage(channel, watchList, device, asleep, controlStreamLive);
        }
        if (ParentIsGone(parentPid)) {
            quit = true;
        }
        if (quit) {
            break;
        }

        if (kernelReady && !asleep) {
            const ssize_t length = device.Read(buffer.data(), buffer.size());
            if (length == -1) {
                printf("read == -1, error %i\n", errno);
            } else {
                SendSignal(channel, watchList, buffer.data(), static_cast<int>(length));
            }
        }
    }
    return 0;
}
