#include "GrabberClient.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <pthread.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KivCore.h"
#include "MsgComm.h"
#include "ProcessPipeCommunication.h"
#include "ProcessPipeLinebuffer.h"
#include "Resynchronizer.h"
#include "WatchPath.h"
#include "StringConversions.h"

namespace KivFileEvent {

namespace {

const char* const kGrabberName = "fseventgrabber";

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The grabber matches a watch's children by the '/' after its path; the
// root's '/' is its own, so the root is the empty path.
PathDescriptor WatchOf(const std::string& directory, bool recursive, uint64_t cookie) {
    size_t end = directory.find_last_not_of('/');
    PathDescriptor watch;
    watch.path = quokka::Utilities::convertUtf8ToWideString(end == std::string::npos ? std::string()
                                                                                     : directory.substr(0, end + 1));
    watch.recursive = recursive;
    watch.cookie = cookie;
    return watch;
}

}  // namespace

std::string WatchedDirectory(const FSGrabMsg& event) {
    return event.descriptor.path.empty() ? "/" : quokka::Utilities::convertWideToUtf8String(event.descriptor.path);
}

GrabberClient::GrabberClient() : resync(new Resynchronizer()), started(false), reaped(false), messagesEnded(false) {}

GrabberClient::~GrabberClient() {
    Stop();
    if (child) {
        for (ProcessPipe::PipePair* pair :
             {&child->fromChild, &child->toChild, &child->childStdout, &child->childStderr}) {
            CloseIfEnded(*pair);
        }
    }
}

std::string GrabberClient::GrabberBesideThisProgram() {
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        return std::string();
    }
    std::string path(self, static_cast<size_t>(length));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return std::string();
    }
    return path.substr(0, slash + 1) + kGrabberName;
}

std::vector<std::string> GrabberArguments(const GrabberOptions& options) {
    std::vector<std::string> words;
    if (options.latencyMicroseconds >= 0) {
        words.push_back("--latency-us=" + std::to_string(options.latencyMicroseconds));
    }
    if (options.backlogBytes >= 0) {
        words.push_back("--backlog-bytes=" + std::to_string(options.backlogBytes));
    }
    if (options.sayListening) {
        words.push_back("--say-listening");
    }
    return words;
}

bool GrabberClient::Start(const std::string& path) {
    return Start(path, GrabberOptions());
}

bool GrabberClient::Start(const std::string& path, const GrabberOptions& options) {
    if (started) {
        errno = EALREADY;
        return false;
    }
    // execl fails only in the child, which then just exits 1; checking here
    // lets the caller tell a wrong path from a grabber that ended.
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        return false;
    }
    if (!S_ISREG(info.st_mode) || access(path.c_str(), X_OK) != 0) {
        errno = EACCES;
        return false;
    }
    std::unique_ptr<ProcessPipe::ChildCommunication> launched(new ProcessPipe::ChildCommunication());
    if (!launched->valid) {
        if (errno == 0) {
            errno = EMFILE;
        }
        return false;
    }
    launched->StartChild(path.c_str(), GrabberArguments(options));
    if (launched->childPid < 0) {
        return false;
    }
    launched->SetupParent();
    child = std::move(launched);
    channel.reset(new MsgComm(child->fromChild, child->toChild, MsgComm::Reading::ReadAhead));
    output.reset(new ProcessPipe::Linebuffer(child->childStdout));
    errors.reset(new ProcessPipe::Linebuffer(child->childStderr));
    started = true;
    return true;
}

bool GrabberClient::Running() const {
    return started && !reaped;
}

pid_t GrabberClient::Pid() const {
    return child ? child->childPid : -1;
}

bool GrabberClient::AddWatch(const PathDescriptor& watch) {
    return AddWatch(watch, Rescan::Off);
}

bool GrabberClient::AddWatch(const PathDescriptor& watch, Rescan rescan) {
    // The snapshot is read after the watch is on, so that no change falls between the two.
    if (!Send(MsgType::AddDir, watch)) {
        return false;
    }
    resync->AddWatch(watch, rescan == Rescan::AfterLoss);
    return true;
}

bool GrabberClient::RemoveWatch(const PathDescriptor& watch) {
    resync->RemoveWatch(watch);
    return Send(MsgType::RemoveDir, watch);
}

bool GrabberClient::AddWatch(const std::string& directory, bool recursive, uint64_t cookie, Rescan rescan) {
    const PathDescriptor given = WatchOf(directory, recursive, cookie);
    const PathDescriptor sent = WatchOf(CanonicalWatchPath(directory), recursive, cookie);
    if (!AddWatch(sent, rescan)) {
        return false;
    }
    canonicalWatches.emplace_back(given, sent);
    return true;
}

RescanProgress GrabberClient::Rescanning() const {
    return resync->Progress();
}

std::vector<ScanTrouble> GrabberClient::TakeScanTroubles() {
    return resync->TakeTroubles();
}

bool GrabberClient::AddWatch(const std::string& directory, bool recursive, uint64_t cookie) {
    return AddWatch(directory, recursive, cookie, Rescan::Off);
}

bool GrabberClient::RemoveWatch(const std::string& directory, bool recursive, uint64_t cookie) {
    // Under the path it was sent with, whatever the directory is called now.
    const PathDescriptor given = WatchOf(directory, recursive, cookie);
    for (auto known = canonicalWatches.begin(); known != canonicalWatches.end(); ++known) {
        if (known->first.path == given.path && known->first.recursive == recursive && known->first.cookie == cookie) {
            const PathDescriptor sent = known->second;
            canonicalWatches.erase(known);
            return RemoveWatch(sent);
        }
    }
    return RemoveWatch(WatchOf(CanonicalWatchPath(directory), recursive, cookie));
}

bool GrabberClient::Sleep() {
    return Send(MsgType::StartSleep, PathDescriptor());
}

bool GrabberClient::Wake() {
    return Send(MsgType::EndSleep, PathDescriptor());
}

bool GrabberClient::Quit() {
    return Send(MsgType::Quit, PathDescriptor());
}

bool GrabberClient::Send(MsgType type, const PathDescriptor& watch) {
    if (!Running() || !channel || !child->toChild.valid) {
        return false;
    }
    FSGrabMsg msg;
    msg.type = type;
    msg.descriptor = watch;

    // A grabber that has ended leaves a pipe without reader. Block SIGPIPE for
    // the write and swallow the one it raised, so the caller sees a false
    // result instead of dying; a SIGPIPE that was already pending stays.
    sigset_t pipeSignal;
    sigset_t previousMask;
    sigset_t pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
    sigpending(&pending);
    bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

    // SendMsg does not see a chunk write that failed at the closing flush; the
    // sink marks the pair instead.
    bool sent = channel->SendMsg(msg) && child->toChild.valid;

    if (!alreadyPending) {
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            timespec noWait = {0, 0};
            int savedErrno = errno;
            while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
            }
            errno = savedErrno;
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    return sent;
}

bool GrabberClient::MessageBuffered() {
    return resync->HasOutput() || resync->Rescanning() || ChannelBuffered();
}

bool GrabberClient::ChannelBuffered() {
    return channel && !messagesEnded && channel->MessageBuffered();
}

bool GrabberClient::GrabberMessageWaiting() {
    if (ChannelBuffered()) {
        return true;
    }
    if (!channel || messagesEnded) {
        return false;
    }
    pollfd fd = {child->fromChild.readFd, POLLIN, 0};
    return poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
}

bool GrabberClient::MoreMessagesAtHand() {
    if (MessageBuffered()) {
        return true;
    }
    if (!channel || messagesEnded || channel->PipeEmptiedByLastRead()) {
        return false;
    }
    pollfd fd = {child->fromChild.readFd, POLLIN, 0};
    return poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
}

MessageWait GrabberClient::ReadMessage(FSGrabMsg& msg) {
    if (resync->Next(msg)) {
        return MessageWait::Message;
    }
    if (resync->Rescanning()) {
        resync->Step();
        // A grabber whose pipe stays full stalls and loses more, so what it
        // sends meanwhile is read and held.
        while (resync->Rescanning() && GrabberMessageWaiting()) {
            FSGrabMsg raw;
            if (ReadFromGrabber(raw) != MessageWait::Message) {
                break;
            }
            resync->Take(raw);
        }
        return resync->Next(msg) ? MessageWait::Message : MessageWait::TimedOut;
    }
    if (!resync->Active()) {
        return ReadFromGrabber(msg);
    }
    FSGrabMsg raw;
    MessageWait read = ReadFromGrabber(raw);
    if (read != MessageWait::Message) {
        return read;
    }
    resync->Take(raw);
    // TimedOut when the message only repeated what a rescan reported.
    return resync->Next(msg) ? MessageWait::Message : MessageWait::TimedOut;
}

MessageWait GrabberClient::ReadFromGrabber(FSGrabMsg& msg) {
    if (!channel || messagesEnded) {
        return MessageWait::Ended;
    }
    // What made MessageFd() readable may be only the closing newline of the
    // last message, come a moment after it. A failed take leaves the channel
    // failed, and GetMsg says so at once.
    if (!channel->MessageBuffered() && channel->TakeFromPipe() && !channel->MessageBuffered()) {
        return MessageWait::TimedOut;
    }
    if (channel->GetMsg(msg)) {
        // A refused watch is no watch: nothing of it is kept to rescan.
        if (IsWatchRefusal(msg)) {
            resync->RemoveWatch(msg.descriptor);
        }
        return MessageWait::Message;
    }
    messagesEnded = true;
    if (!child->fromChild.valid) {
        CloseIfEnded(child->fromChild);
        return MessageWait::Ended;
    }
    return MessageWait::Broken;
}

MessageWait GrabberClient::WaitForMessage(FSGrabMsg& msg, int timeoutMilliseconds) {
    if (!channel || (messagesEnded && !MessageBuffered())) {
        return MessageWait::Ended;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        // A rescan under way, or a message that only repeated one, reads as
        // TimedOut while time is left.
        if (MessageBuffered()) {
            MessageWait read = ReadMessage(msg);
            if (read != MessageWait::TimedOut || (timeoutMilliseconds >= 0 && MillisecondsLeft(deadline) == 0)) {
                return read;
            }
            continue;
        }
        int wait = timeoutMilliseconds < 0 ? -1 : MillisecondsLeft(deadline);
        pollfd fd = {child->fromChild.readFd, POLLIN, 0};
        int ready = poll(&fd, 1, wait);
        if (ready < 0) {
            if (errno == EINTR && wait != 0) {
                continue;
            }
            return MessageWait::TimedOut;
        }
        if (ready == 0) {
            return MessageWait::TimedOut;
        }
        if ((fd.revents & POLLNVAL) != 0) {
            messagesEnded = true;
            return MessageWait::Broken;
        }
        MessageWait read = ReadMessage(msg);
        if (read != MessageWait::TimedOut) {
            return read;
        }
    }
}

int GrabberClient::MessageFd() const {
    return child && !messagesEnded ? child->fromChild.readFd : -1;
}

int GrabberClient::OutputFd() const {
    return child ? child->childStdout.readFd : -1;
}

int GrabberClient::ErrorFd() const {
    return child ? child->childStderr.readFd : -1;
}

namespace {

// The last words of a program may lack their newline (a crash report, say);
// they are handed over as a line when the stream ends, and the ended pair
// lets go of its ends.
std::vector<std::string> ReadLines(ProcessPipe::Linebuffer* lines, ProcessPipe::PipePair& pair) {
    if (lines == nullptr || pair.readFd < 0) {
        return {};
    }
    std::vector<std::string> complete = lines->GetLines();
    if (!pair.valid) {
        std::string rest = lines->TakeUnfinished();
        if (!rest.empty()) {
            complete.push_back(std::move(rest));
        }
        pair.Close();
    }
    return complete;
}

}  // namespace

std::vector<std::string> GrabberClient::ReadOutputLines() {
    return child ? ReadLines(output.get(), child->childStdout) : std::vector<std::string>();
}

std::vector<std::string> GrabberClient::ReadErrorLines() {
    return child ? ReadLines(errors.get(), child->childStderr) : std::vector<std::string>();
}

bool GrabberClient::Ended() const {
    // Its three pipes all end only when it has ended.
    return MessageFd() < 0 && OutputFd() < 0 && ErrorFd() < 0;
}

GrabberEnd GrabberClient::Stop(std::chrono::milliseconds deadline, const StopHandlers& handlers) {
    if (!Running()) {
        return GrabberEnd();
    }
    Quit();
    bool killed = false;
    auto killAt = std::chrono::steady_clock::now() + deadline;
    int interruptFd = handlers.interruptFd;
    while (!killed && !Ended()) {
        pollfd fds[4] = {
            {MessageFd(), POLLIN, 0}, {OutputFd(), POLLIN, 0}, {ErrorFd(), POLLIN, 0}, {interruptFd, POLLIN, 0}};
        const int left = MillisecondsLeft(killAt);
        const int ready = left > 0 ? poll(fds, 4, left) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready > 0 && fds[3].revents != 0) {
            // A signal sent to the whole process group reaches the grabber
            // too, which ends on it as on quit: the moment that takes is
            // left to it before the kill (a `timeout` signals twice).
            killAt = std::min(killAt, std::chrono::steady_clock::now() + kInterruptGrace);
            interruptFd = -1;
            continue;
        }
        if (ready <= 0) {
            // Dead, it closes its pipes by itself; Finish reaps it.
            killed = Kill();
            break;
        }
        if (fds[1].revents != 0) {
            std::vector<std::string> lines = ReadOutputLines();
            if (handlers.outputLines && !lines.empty()) {
                handlers.outputLines(lines);
            }
        }
        if (fds[2].revents != 0) {
            std::vector<std::string> lines = ReadErrorLines();
            if (handlers.errorLines && !lines.empty()) {
                handlers.errorLines(lines);
            }
        }
        if (fds[0].revents != 0) {
            FSGrabMsg late;
            if (ReadFromGrabber(late) == MessageWait::Message && handlers.message) {
                handlers.message(late);
            }
        }
    }
    GrabberEnd end = Finish();
    end.killed = killed;
    return end;
}

GrabberEnd GrabberClient::Finish() {
    GrabberEnd end;
    if (!Running()) {
        return end;
    }
    ProcessPipe::ChildEnd childEnd;
    bool waited = child->WaitForChildFinished(childEnd);
    while (!waited && childEnd.waitErrno == EINTR) {
        waited = child->WaitForChildFinished(childEnd);
    }
    // Whatever the wait said, the child is not ours to wait for again.
    reaped = true;
    if (!waited) {
        return end;
    }
    end.reaped = true;
    end.exited = childEnd.exited;
    end.exitStatus = childEnd.exitStatus;
    end.signaled = childEnd.signaled;
    end.signalNumber = childEnd.signalNumber;
    return end;
}

bool GrabberClient::Kill() {
    return Running() && kill(child->childPid, SIGKILL) == 0;
}

// A pair owns its descriptors only while valid. One whose stream has ended
// keeps them open, and would for the life of a long-lived parent.
void GrabberClient::CloseIfEnded(ProcessPipe::PipePair& pair) {
    if (!pair.valid) {
        pair.Close();
    }
}

}  // namespace KivFileEvent
