#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

#include "FSGrabMsg.h"
#include "ResyncReport.h"
#include "WatchRefusal.h"

// Only the client's own members name these, so a parent that includes this
// header needs neither the pipe library's headers nor Boost's.
class MsgComm;
namespace ProcessPipe {
class ChildCommunication;
class Linebuffer;
class PipePair;
}  // namespace ProcessPipe

namespace KivFileEvent {

class Resynchronizer;

// Whether a watch keeps a snapshot of its tree, so that after dropped events
// a rescan reports what changed: events marked fromRescan, then one
// ResyncDone message. A snapshot costs under 100 bytes per entry.
enum class Rescan { Off, AfterLoss };

// How a grabber ended, as reaping it reported.
struct GrabberEnd {
    bool reaped = false;  // false: there was no child to wait for, or the wait failed
    bool exited = false;  // it called exit; exitStatus holds the status (255 for -1)
    int exitStatus = 0;
    bool signaled = false;  // a signal ended it; signalNumber holds the signal
    int signalNumber = 0;
    bool killed = false;  // Stop killed it, as it had not ended in time
};

// What Stop does with what the grabber still sends while it ends; an empty
// handler drops it.
struct StopHandlers {
    std::function<void(const FSGrabMsg&)> message;
    std::function<void(const std::vector<std::string>&)> outputLines;
    std::function<void(const std::vector<std::string>&)> errorLines;
    // Readable (a signal handler's self-pipe, say): kill once kInterruptGrace
    // has passed rather than wait for the deadline. -1: none.
    int interruptFd = -1;
};

// What a grabber is started with; a field left at -1 keeps the grabber's own
// default.
struct GrabberOptions {
    // The longest the grabber holds a change back so that it goes out with
    // the rest of a burst, in microseconds (default 1000); 0 sends each
    // change the moment it is read, for the lowest latency at the highest
    // processor time. A steady trickle is never held, however fast.
    int latencyMicroseconds = -1;
    // The most that waits for the client, in bytes (default 64 MiB), in
    // each of two places: the messages the grabber keeps while the client
    // does not read them, and the records the kernel holds while the grabber
    // does not read them (asleep, say). Past it, the grabber lets go of what
    // waits and sends one EventsDropped. At least 4096.
    long long backlogBytes = -1;
    // The grabber says on its output, once set up, how it hears changes
    // (a filesystem mark with root, marks on the directories without) and
    // what that costs: a line that begins with GrabberLines::kListening.
    bool sayListening = false;
};

// The grabber's command line words for `options`, before its two descriptor numbers.
std::vector<std::string> GrabberArguments(const GrabberOptions& options);

// How long Stop waits for a grabber told to quit before it kills it.
constexpr std::chrono::milliseconds kStopDeadline{3000};
// How long it still waits once told to hurry (StopHandlers::interruptFd).
constexpr std::chrono::milliseconds kInterruptGrace{200};

// Outcome of waiting for, or reading, the grabber's next message.
enum class MessageWait {
    Message,   // a whole message was read into the caller's record
    TimedOut,  // nothing arrived within the time limit
    Ended,     // the grabber closed its message pipe (it has ended or is ending)
    Broken,    // the message stream holds something that is not a message; it stays unusable
};

// The watched directory that reported `event`, as UTF-8 ("/" for the root).
std::string WatchedDirectory(const FSGrabMsg& event);

// The parent side of one grabber process: launches it with the four pipes of
// ProcessPipe::ChildCommunication, talks to it through a MsgComm, and splits its
// standard output and error into lines. Single-threaded and without threads of
// its own: a parent that runs its own poll loop watches MessageFd(), OutputFd()
// and ErrorFd() and calls the matching Read... function when one is readable,
// and asks MessageBuffered() before each poll, as a message may already sit in
// the channel's buffer where no poll sees it.
//
// Writing to a grabber that has ended never raises SIGPIPE in the caller: the
// send just fails.
class GrabberClient {
public:
    GrabberClient();
    // Stops a grabber still running (Stop) and closes what is left.
    ~GrabberClient();

    GrabberClient(const GrabberClient&) = delete;
    GrabberClient& operator=(const GrabberClient&) = delete;

    // "fseventgrabber" in the directory of the running program (/proc/self/exe);
    // empty when that cannot be read.
    static std::string GrabberBesideThisProgram();

    // Starts the grabber program at `path`. It starts asleep: add watches, then
    // Wake(). False, with errno set, when `path` is not an executable file, the
    // pipes cannot be made or fork fails; a client is started at most once.
    bool Start(const std::string& path);
    bool Start(const std::string& path, const GrabberOptions& options);
    // Started and not yet reaped.
    bool Running() const;
    pid_t Pid() const;

    // Control messages. True when the message went into the pipe; false once
    // the grabber's end of the control pipe is gone. A watch the grabber
    // cannot hear comes back among the messages as a refusal
    // (IsWatchRefusal, WatchRefusal.h), before anything the grabber sends
    // after it; a watch that took gets no reply.
    bool AddWatch(const PathDescriptor& watch);
    bool RemoveWatch(const PathDescriptor& watch);
    // The same with the directory as UTF-8 bytes, the form in which events
    // give their paths. The directory is made absolute and canonical first
    // (CanonicalWatchPath, WatchPath.h), as events name it; one that does
    // not exist yet may be watched. Trailing slashes are dropped, and "/"
    // watches all. RemoveWatch takes the path as AddWatch was given it.
    bool AddWatch(const std::string& directory, bool recursive, uint64_t cookie = PathDescriptor().cookie);
    bool RemoveWatch(const std::string& directory, bool recursive, uint64_t cookie = PathDescriptor().cookie);
    // With Rescan::AfterLoss, also reads the watched tree into a snapshot,
    // which takes about as long as listing it with find.
    bool AddWatch(const PathDescriptor& watch, Rescan rescan);
    bool AddWatch(const std::string& directory, bool recursive, uint64_t cookie, Rescan rescan);
    bool Sleep();
    bool Wake();
    bool Quit();

    // Waits up to timeoutMilliseconds (negative: no limit) for the next message
    // and reads it into `msg`. Retries poll after a signal only while time is left.
    MessageWait WaitForMessage(FSGrabMsg& msg, int timeoutMilliseconds);
    // Messages come from the pipe several at a time. True when one (or
    // something that is no message) already waits in the channel's buffer:
    // read it with ReadMessage even though MessageFd() stays quiet.
    bool MessageBuffered();
    // For ending a batch of reads: true when a message is buffered, or the
    // pipe is readable now. Makes no system call after a read that emptied
    // the pipe, as each read of a trickle does; what came since shows in
    // the next poll of MessageFd().
    bool MoreMessagesAtHand();
    // Reads one message, blocking until it is whole; for when MessageFd() is
    // readable or MessageBuffered() is true. TimedOut when what made
    // MessageFd() readable was only the tail of the previous message. On any
    // other outcome than Message, `msg` may hold part of what was read.
    MessageWait ReadMessage(FSGrabMsg& msg);

    // While a rescan is under way, MessageBuffered() stays true and each
    // ReadMessage() scans a part of it (TimedOut until it has a message),
    // keeping the grabber's pipe drained meanwhile.
    RescanProgress Rescanning() const;
    // Directories that a snapshot or rescan could not read, since the last call.
    std::vector<ScanTrouble> TakeScanTroubles();

    // Descriptors to poll for reading; -1 once that stream has ended.
    int MessageFd() const;
    int OutputFd() const;
    int ErrorFd() const;

    // One read of the grabber's standard output (error): the lines now
    // complete, without newlines, bytes as written. Empty at end of file, and
    // the descriptor is then closed. Blocks when nothing is readable.
    std::vector<std::string> ReadOutputLines();
    std::vector<std::string> ReadErrorLines();

    // The one way to end a grabber: Quit, then keep its three pipes drained
    // until it has closed them all (one blocked on a full pipe would never
    // see the quit), SIGKILL once `deadline` has passed or the interrupt is
    // readable, and reap it. Also for a grabber that has already ended.
    // Reaped false when there is nothing to stop.
    GrabberEnd Stop(std::chrono::milliseconds deadline = kStopDeadline, const StopHandlers& handlers = {});
    // Waits for the grabber to end, without a limit, and reaps it; for one
    // that has ended or been told to quit. The log hook sees the pipe
    // library's report. A second call, or one after a failed wait, returns
    // reaped false.
    GrabberEnd Finish();
    // SIGKILL for a grabber that does not answer; reap it with Finish().
    bool Kill();

private:
    bool Send(MsgType type, const PathDescriptor& watch);
    bool ChannelBuffered();
    MessageWait ReadFromGrabber(FSGrabMsg& msg);
    bool GrabberMessageWaiting();
    bool Ended() const;
    static void CloseIfEnded(ProcessPipe::PipePair& pair);

    std::unique_ptr<ProcessPipe::ChildCommunication> child;
    std::unique_ptr<MsgComm> channel;
    std::unique_ptr<ProcessPipe::Linebuffer> output;
    std::unique_ptr<ProcessPipe::Linebuffer> errors;
    std::unique_ptr<Resynchronizer> resync;
    bool started;
    bool reaped;
    bool messagesEnded;
    // Watches added by a path as the caller named it, and as they were sent.
    std::vector<std::pair<PathDescriptor, PathDescriptor>> canonicalWatches;
};

}  // namespace KivFileEvent
