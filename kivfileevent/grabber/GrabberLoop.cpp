#include "GrabberLoop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "EventDecoder.h"
#include "FSGrabMsg.h"
#include "GrabberLines.h"
#include "KernelEventDevice.h"
#include "MsgComm.h"
#include "ParentWatch.h"
#include "ProcessPipeCommunication.h"
#include "ReadBuffer.h"
#include "StringConversions.h"
#include "WaitForData.h"
#include "WatchList.h"
#include "WatchPathCheck.h"
#include "WatchRefusal.h"

namespace {

constexpr size_t READ_BUFFER_SIZE = 2 * 1024 * 1024;
// How long the kernel is left alone after a read that found its queue filling,
// in microseconds: long enough for a burst to gather into batches, and the
// most that an event coming in meanwhile is held back.
constexpr int HOLD_KERNEL_US = 1000;
// A read of this many records found a backlog rather than a queue that fills.
constexpr int BACKLOG_RECORDS = 64;

// What became of one turn's control message.
enum class ControlOutcome {
    Carried,       // carried out, or dropped with the stream still usable
    Quit,          // the parent said quit
    PipeEnded,     // the parent closed its end: nothing more will come
    StreamBroken,  // a chunk broke the stream while the pipe stays open
};

// A watch that the device cannot hear is refused to the parent rather than
// kept as one that only seems quiet.
void AddWatch(WatchList& watchList, KivFileEvent::EventDeviceClone& device, MsgComm& channel,
              const KivFileEvent::PathDescriptor& descriptor) {
    const std::string path = quokka::Utilities::convertWideToUtf8String(descriptor.path);
    std::string reason;
    if (!KivFileEvent::WatchPathCanMatch(path, descriptor.recursive, reason)) {
        channel.SendMsg(KivFileEvent::WatchRefusalMessage({descriptor, reason, std::string()}));
        return;
    }
    const KivFileEvent::WatchOutcome outcome = device.AddWatchedDirectory(path, descriptor.recursive);
    if (outcome.taken) {
        AddDir(watchList, descriptor);
        return;
    }
    channel.SendMsg(KivFileEvent::WatchRefusalMessage({descriptor, outcome.reason, outcome.filesystemType}));
}

ControlOutcome ReceiveControlMessage(ProcessPipe::PipePair& inputPair, MsgComm& channel, WatchList& watchList,
                                     KivFileEvent::EventDeviceClone& device, bool& asleep) {
    FSGrabMsg message;
    if (!channel.GetMsg(message)) {
        puts("error in GetMsg");
        // The channel never resets its stream's state, and an istream with eof,
        // fail or bad set refuses every later extraction: no message can come
        // through it again. A refused archive header leaves the state good and
        // the stream in use. The pair stays valid through a bad chunk; only the
        // pipe's end (or a failed read) clears it.
        if (channel.CanReceive()) {
            return ControlOutcome::Carried;
        }
        return inputPair.valid ? ControlOutcome::StreamBroken : ControlOutcome::PipeEnded;
    }
    switch (message.type) {
        case MsgType::Quit:
            puts(KivFileEvent::GrabberLines::kReceivedQuit);
            return ControlOutcome::Quit;
        case MsgType::AddDir:
            puts(KivFileEvent::GrabberLines::kReceivedAddDir);
            AddWatch(watchList, device, channel, message.descriptor);
            break;
        case MsgType::RemoveDir: {
            puts(KivFileEvent::GrabberLines::kReceivedRemoveDir);
            // The device hears of each entry that goes, as it heard of each that came.
            std::vector<FSGrabEntry> removed;
            RemoveDir(watchList, message.descriptor, &removed);
            for (const FSGrabEntry& entry : removed) device.RemoveWatchedDirectory(entry.utf8Path, entry.recursive);
            break;
        }
        case MsgType::StartSleep:
            puts(KivFileEvent::GrabberLines::kReceivedStartSleep);
            asleep = true;
            break;
        case MsgType::EndSleep:
            puts(KivFileEvent::GrabberLines::kReceivedEndSleep);
            asleep = false;
            break;
        default:
            printf("%s%d\n", KivFileEvent::GrabberLines::kReceived, static_cast<int>(message.type));
            break;
    }
    return ControlOutcome::Carried;
}

}  // namespace

void RunGrabberLoop(ProcessPipe::PipePair& inputPair, MsgComm& channel, KivFileEvent::EventDeviceClone& device,
                    pid_t parentPid) {
    const ReadBuffer buffer(READ_BUFFER_SIZE);
    if (buffer.data() == nullptr) {
        return;
    }
    WatchList watchList;
    EventDecoder decoder;
    ParentWatch parent(parentPid);
    const int kernelDescriptor = device.Descriptor();
    bool asleep = true;
    bool controlPipeOpen = true;
    bool holdKernel = false;

    for (;;) {
        // Asleep without the pipe, nothing but the parent's end could ever
        // wake the wait again.
        if (!controlPipeOpen && asleep) {
            break;
        }
        WaitSet set;
        set.control = controlPipeOpen ? inputPair.readFd : -1;
        set.parent = parent.Descriptor();
        set.timeoutUs = parent.WaitLimitUs();
        // Records stay queued while asleep; watching them then would only
        // turn the loop without end.
        if (!asleep) {
            if (holdKernel) {
                // The queue was filling at the last read: let it fill a
                // little more, so that the next read takes a batch rather
                // than the one event that has come in meanwhile.
                set.timeoutUs = set.timeoutUs < 0 ? HOLD_KERNEL_US : std::min(set.timeoutUs, HOLD_KERNEL_US);
            } else {
                set.kernel = kernelDescriptor;
            }
        }
        holdKernel = false;
        Readiness ready;
        if (!WaitForData(set, ready)) {
            break;
        }

        bool quit = false;
        if (ready.control) {
            switch (ReceiveControlMessage(inputPair, channel, watchList, device, asleep)) {
                case ControlOutcome::Carried:
                    break;
                case ControlOutcome::Quit:
                case ControlOutcome::StreamBroken:
                    // A broken stream would leave us deaf to quit, and a parent
                    // that writes on would block once the pipe is full.
                    quit = true;
                    break;
                case ControlOutcome::PipeEnded:
                    controlPipeOpen = false;
                    break;
            }
        }
        if (parent.Gone(ready.parentEnded)) {
            quit = true;
        }
        if (quit) {
            break;
        }

        if (ready.kernel && !asleep) {
            const ssize_t length = device.Read(buffer.data(), buffer.size());
            if (length == -1) {
                printf("read == -1, error %i\n", errno);
            } else {
                // More than one record means more came in while the last were
                // handled; a lone one at a trickle goes out with no delay, and
                // a backlog is read on at once, or the hold would cap the rate.
                const int records = SendSignal(decoder, channel, watchList, buffer.data(), static_cast<int>(length));
                holdKernel = records > 1 && records < BACKLOG_RECORDS;
            }
        }
    }
}
