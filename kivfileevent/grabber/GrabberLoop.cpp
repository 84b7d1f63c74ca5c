#include "GrabberLoop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <sys/epoll.h>
#include <vector>

#include "EventDecoder.h"
#include "FSGrabMsg.h"
#include "GrabberLines.h"
#include "KernelEventDevice.h"
#include "MsgComm.h"
#include "ParentWatch.h"
#include "ReadPacing.h"
#include "StopSignals.h"
#include "UniqueFd.h"
#include "ProcessPipeCommunication.h"
#include "ReadBuffer.h"
#include "StringConversions.h"
#include "WaitForData.h"
#include "WatchList.h"
#include "WatchPathCheck.h"
#include "WatchRefusal.h"

namespace {

constexpr size_t READ_BUFFER_SIZE = 2 * 1024 * 1024;

// How often the loop looks at what the kernel holds for it; asleep, it
// wakes for that.
constexpr int LOOK_AT_QUEUE_US = 100 * 1000;
// The kernel may always hold about as much as its own queue would (16384
// events): a grabber a few thousand events behind a burst is no loss.
constexpr size_t KERNEL_BOUND_FLOOR = 1024 * 1024;

void DropQueued(KivFileEvent::EventDeviceClone& device, const ReadBuffer& buffer) {
    // All that waits now, so that nothing older than the loss comes after
    // it; a busy filesystem never runs dry, so no more reads than what waited
    // can take (each read takes at most 64 KiB of the kernel's records).
    const size_t waiting = device.QueuedBytes();
    for (size_t reads = 0; reads < waiting / 4096 + 64; ++reads) {
        const ssize_t length = device.Read(buffer.data(), buffer.size());
        if (length < 0 || (length == 0 && device.QueuedBytes() == 0)) break;
    }
}

int64_t NowUs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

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

void RunGrabberLoop(ProcessPipe::PipePair& inputPair, ProcessPipe::PipePair& outputPair, MsgComm& channel,
                    KivFileEvent::EventDeviceClone& device, pid_t parentPid, const GrabberSettings& settings) {
    const ReadBuffer buffer(READ_BUFFER_SIZE);
    if (buffer.data() == nullptr) {
        return;
    }
    WatchList watchList;
    EventDecoder decoder;
    ParentWatch parent(parentPid);
    StopSignals stopSignals;
    // What ends a wait for the rest of a control message: the parent's end
    // or a stop signal. The loop's own wait watches both as well.
    KivCore::UniqueFd guard(epoll_create1(EPOLL_CLOEXEC));
    for (int descriptor : {parent.Descriptor(), stopSignals.Descriptor()}) {
        epoll_event event{};
        event.events = EPOLLIN;
        if (guard && descriptor >= 0) epoll_ctl(guard.get(), EPOLL_CTL_ADD, descriptor, &event);
    }
    inputPair.guardFd = guard.get();
    struct Unguard {
        ProcessPipe::PipePair& pair;
        ~Unguard() { pair.guardFd = -1; }
    } unguard{inputPair};
    ReadPacing pacing(settings.latencyBoundUs);
    const FSGrabMsg lossMessage(KivFileEvent::EventsDropped, KivFileEvent::PathDescriptor(), "", "");
    // Without it, sending waits for the pipe as before.
    channel.KeepUnsent(settings.backlogBytes, lossMessage);
    const int kernelDescriptor = device.Descriptor();
    bool asleep = true;
    bool controlPipeOpen = true;
    // While the kernel is left alone: until when, on the steady clock.
    int64_t holdUntilUs = 0;
    bool lookAtQueue = false;
    int64_t lastLookUs = NowUs();

    for (;;) {
        // Asleep without the pipe, nothing but the parent's end could ever
        // wake the wait again.
        if (!controlPipeOpen && asleep) {
            break;
        }
        WaitSet set;
        set.control = controlPipeOpen ? inputPair.readFd : -1;
        set.parent = parent.Descriptor();
        set.signals = stopSignals.Descriptor();
        set.timeoutUs = parent.WaitLimitUs();
        // What the pipe has not taken goes out as it makes room.
        set.output = channel.Unsent() > 0 && outputPair.valid ? outputPair.writeFd : -1;
        if (asleep) {
            set.timeoutUs = set.timeoutUs < 0 ? LOOK_AT_QUEUE_US : std::min(set.timeoutUs, LOOK_AT_QUEUE_US);
        }
        // Records stay queued while asleep; watching them then would only
        // turn the loop without end.
        bool holding = false;
        if (!asleep) {
            const int64_t holdLeftUs = holdUntilUs == 0 ? 0 : holdUntilUs - NowUs();
            if (holdLeftUs > 0) {
                // A burst is on: the queue fills a little more, so that the
                // next read takes a batch rather than the one event that has
                // come in meanwhile.
                holding = true;
                const int left = static_cast<int>(holdLeftUs);
                set.timeoutUs = set.timeoutUs < 0 ? left : std::min(set.timeoutUs, left);
            } else {
                holdUntilUs = 0;
                set.kernel = kernelDescriptor;
            }
        }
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
        if (ready.stopSignal && stopSignals.Take()) {
            puts(KivFileEvent::GrabberLines::kReceivedSignalQuit);
            quit = true;
        }
        if (quit) {
            break;
        }

        if (ready.output) {
            channel.WriteUnsent();
        }
        // Now and then, and after a read that found a backlog: whether the
        // kernel holds more for us than the bound (asleep, stopped, or behind
        // a burst). Then what it holds goes (the device still sees it, so
        // that what it knows of the trees stays true), and the parent hears
        // of it once.
        const int64_t now = NowUs();
        if (lookAtQueue || now - lastLookUs >= LOOK_AT_QUEUE_US) {
            lastLookUs = now;
            if (device.QueuedBytes() > std::max(settings.backlogBytes, KERNEL_BOUND_FLOOR)) {
                DropQueued(device, buffer);
                channel.NoteLoss();
                channel.WriteUnsent();
            }
        }
        lookAtQueue = false;

        // The end of a hold is read at once, without another wait to learn
        // what the read will tell anyway.
        const bool holdOver = holding && holdUntilUs - NowUs() <= 0;
        if ((ready.kernel || holdOver) && !asleep) {
            holdUntilUs = 0;
            const ssize_t length = device.Read(buffer.data(), buffer.size());
            if (length == -1) {
                printf("read == -1, error %i\n", errno);
            } else {
                const int records = SendSignal(decoder, channel, watchList, buffer.data(), static_cast<int>(length));
                lookAtQueue = records >= ReadPacing::BACKLOG_RECORDS;
                const int64_t readAt = NowUs();
                const int holdUs = pacing.AfterRead(records, readAt);
                if (holdUs > 0) holdUntilUs = readAt + holdUs;
            }
        }
    }
}
