// fsgrab: watches directories through the grabber and prints their file
// events, one line each, until it is interrupted. Two rooms: the grabber
// session here (start, watch, what the grabber said, stop), and the output
// pipeline (OutputPipeline.h: filter, format, write), which every file event
// the session reads goes through.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#if defined(__linux__)
#include "Capabilities.h"
#endif
#include "CommandLine.h"
#include "EventFilter.h"
#include "EventText.h"
#include "EventTime.h"
#include "GrabberClient.h"
#include "GrabberOutcome.h"
#include "KivCore.h"
#include "OutputFile.h"
#include "OutputPipeline.h"
#include "UniqueFd.h"
#include "WatchDirectory.h"
#include "WatchPresence.h"

namespace {

volatile sig_atomic_t stopSignal = 0;
int wakeWriteFd = -1;

// Handlers only note the signal and wake the poll through the self-pipe.
void OnStopSignal(int signalNumber) {
    int savedErrno = errno;
    stopSignal = signalNumber;
    char byte = 0;
    // A full pipe already holds a wake-up.
    if (write(wakeWriteFd, &byte, 1) < 0) {
        errno = savedErrno;
    }
    errno = savedErrno;
}

// Replaces the default of dying, so that a write to a standard output whose
// reader has gone fails with EPIPE. A handler rather than SIG_IGN because exec
// resets it: the grabber keeps the default disposition.
void OnBrokenPipe(int) {}

bool verbose = false;
bool toSyslog = false;

// A Ctrl-C at the terminal goes to the whole foreground process group, the
// grabber included. An ignored disposition survives exec (a caught one does
// not), so the grabber is started with SIGINT ignored: fsgrab alone answers
// it, with quit, and the grabber ends the orderly way.
bool StartWithInterruptIgnored(KivFileEvent::GrabberClient& client, const std::string& grabberPath,
                               const KivFileEvent::GrabberOptions& grabberOptions) {
    struct sigaction ignore;
    struct sigaction previous;
    memset(&ignore, 0, sizeof(ignore));
    sigemptyset(&ignore.sa_mask);
    ignore.sa_handler = SIG_IGN;
    const bool swapped = sigaction(SIGINT, &ignore, &previous) == 0;
    const bool started = client.Start(grabberPath, grabberOptions);
    const int startErrno = errno;
    if (swapped) {
        sigaction(SIGINT, &previous, nullptr);
    }
    errno = startErrno;
    return started;
}

// Errors and warnings: standard error, and the system log under --syslog.
void Say(const std::string& text) {
    std::string line = "fsgrab: " + text + "\n";
    fputs(line.c_str(), stderr);
    if (toSyslog) {
        syslog(LOG_ERR, "%s", text.c_str());
    }
}

// What the grabber itself says on either stream, handled as an error.
void SayForGrabber(const std::string& line) {
    fputs(("grabber: " + Fsgrab::EscapeForLine(line) + "\n").c_str(), stderr);
    if (toSyslog) {
        syslog(LOG_ERR, "grabber: %s", Fsgrab::EscapeForLine(line).c_str());
    }
}

// Notes for the person watching: standard error only.
void Tell(const std::string& text) {
    fputs(("fsgrab: " + text + "\n").c_str(), stderr);
}

void ReportLibraryEvent(int level, int code, const char* category, const char* message, const char*, int,
                        const char* function, KivCore::TimeStamp*) {
    if (verbose) {
        Tell(std::string(category) + ": " + function + ": " + message + " (" + (level <= 1 ? "error" : "info") +
             ", code " + std::to_string(code) + ")");
    }
}

bool InstallSignalHandlers(int wakeFd) {
    wakeWriteFd = wakeFd;
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    sigemptyset(&action.sa_mask);
    // Restarted calls keep waitpid and plain writes going; poll is never
    // restarted, which is what wakes the loops.
    action.sa_flags = SA_RESTART;
    action.sa_handler = OnStopSignal;
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0 ||
        sigaction(SIGHUP, &action, nullptr) != 0) {
        return false;
    }
    action.sa_handler = OnBrokenPipe;
    return sigaction(SIGPIPE, &action, nullptr) == 0;
}

using Fsgrab::Written;

enum class Stop {
    Requested,       // a signal asked to stop
    OutputClosed,    // standard output's reader has gone
    OutputFailed,    // the output cannot take more
    GrabberEnded,    // the grabber ended without being told
    MessagesBroken,  // the grabber's messages cannot be read
    OneEventDone,    // -1: the event has been written
    TimedOut,        // -t: no event came in time
    AllRefused,      // the grabber refused every watch
};

// A burst is what the grabber has sent by the time fsgrab reads it; it is
// written at once, up to this much.
const size_t kBurstBytes = 64 * 1024;
// How often a watched directory is looked for while no events come.
const int kPresenceCheckMilliseconds = 1000;

// Descriptors 0 to 2 that are closed get /dev/null, so that no pipe or file
// opened later takes their place; true when standard output was closed.
bool OccupyClosedStandardDescriptors() {
    bool outputClosed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // open takes the lowest free descriptor, which is this one.
            open("/dev/null", O_RDWR);
            outputClosed = outputClosed || fd == STDOUT_FILENO;
        }
    }
    return outputClosed;
}

class GrabberSession {
public:
    GrabberSession(const Fsgrab::Options& givenOptions, const std::vector<Fsgrab::WatchDirectory>& givenWatches,
                   Fsgrab::PathPatterns givenPatterns, Fsgrab::EventSelection givenSelection, int givenOutputFd,
                   int wakeFd)
        : options(givenOptions),
          watches(givenWatches),
          outputFd(givenOutputFd),
          wakeReadFd(wakeFd),
          output(givenOptions, std::move(givenPatterns), givenSelection, givenOutputFd, wakeFd, stopSignal),
          presence(Canonical(givenWatches)) {}

    int Run(const std::string& grabberPath) {
        // The kind of mark reaches the grabber through its environment.
        if (!options.marks.empty() && options.marks != "auto") {
            setenv("KIVFILEEVENT_MARKS", options.marks.c_str(), 1);
        } else if (!options.marks.empty()) {
            unsetenv("KIVFILEEVENT_MARKS");
        }
        KivFileEvent::GrabberOptions grabberOptions;
        grabberOptions.latencyMicroseconds = options.latencyMicroseconds;
        grabberOptions.backlogBytes = options.backlogBytes;
        // -v says which way the grabber listens, and what that costs.
        grabberOptions.sayListening = options.verbose;
        if (!StartWithInterruptIgnored(client, grabberPath, grabberOptions)) {
            const int startErrno = errno;
            Say("cannot run the grabber '" + Fsgrab::EscapeForLine(grabberPath) + "': " + strerror(startErrno));
            if (options.grabber.empty()) {
                Say("it is looked for in fsgrab's own directory; give its path with --grabber PATH");
            }
            return Fsgrab::kExitFailed;
        }
        if (!GiveUpCapabilities()) {
            return Fsgrab::kExitFailed;
        }
        for (size_t i = 0; i < watches.size(); ++i) {
            cookies[i + 1] = watches[i].canonical;
            output.NameWatch(i + 1, watches[i].canonical);
            // A grabber that failed at once refuses these; its end tells why.
            client.AddWatch(watches[i].canonical, options.recursive, i + 1,
                            options.resync ? KivFileEvent::Rescan::AfterLoss : KivFileEvent::Rescan::Off);
        }
        ReportScanTroubles();
        client.Wake();

        Stop reason = Loop();
        if (reason == Stop::GrabberEnded) {
            KivFileEvent::GrabberEnd end = client.Finish();
            for (const std::string& line : Fsgrab::DescribeUnexpectedEnd(end, trouble)) {
                Say(line);
            }
            return Fsgrab::kExitFailed;
        }
        if (reason == Stop::MessagesBroken) {
            Say("the grabber's messages cannot be read; stopping it");
        }
        if (reason == Stop::OutputFailed) {
            Say(std::string("cannot write the output: ") + strerror(output.WriteErrno()));
        }
        StopGrabber();
        switch (reason) {
            case Stop::Requested:
            case Stop::OutputClosed:
            case Stop::OneEventDone:
                return Fsgrab::kExitStopped;
            case Stop::TimedOut:
                return Fsgrab::kExitTimedOut;
            case Stop::AllRefused:
                return Fsgrab::kExitFailed;
            default:
                return Fsgrab::kExitFailed;
        }
    }

private:
    // The grabber runs and the output is open: of root's rights fsgrab
    // still uses two. CAP_KILL, as the grabber runs as another user and may
    // have to be killed; CAP_DAC_READ_SEARCH, to look for the watched
    // directories and to read them for --resync, as root could before.
    bool GiveUpCapabilities() {
#if defined(__linux__)
        std::string error;
        if (!KivFileEvent::GiveUpCapabilitiesBut({KivFileEvent::kCapKill, KivFileEvent::kCapDacReadSearch}, error)) {
            Say("cannot give up root's capabilities: " + error);
            StopGrabber();
            return false;
        }
#endif
        return true;
    }

    static std::vector<std::string> Canonical(const std::vector<Fsgrab::WatchDirectory>& watches) {
        std::vector<std::string> directories;
        for (const Fsgrab::WatchDirectory& watch : watches) {
            directories.push_back(watch.canonical);
        }
        return directories;
    }

    using Clock = std::chrono::steady_clock;

    // Milliseconds until -t's time is up (-1: no limit), at least 0.
    int MillisecondsToTimeout() const {
        if (options.timeoutSeconds <= 0) {
            return -1;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            lastEventAt + std::chrono::seconds(options.timeoutSeconds) - Clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

    Stop Loop() {
        // Only a reader of standard output can go away; a file cannot.
        bool watchOutput = outputFd == STDOUT_FILENO && !options.syslog;
        lastEventAt = Clock::now();
        for (;;) {
            if (stopSignal != 0) {
                return Stop::Requested;
            }
            if (client.MessageBuffered()) {
                Stop reason;
                if (!TakeBurst(reason)) {
                    return reason;
                }
                continue;
            }
            if (client.MessageFd() < 0 && client.OutputFd() < 0 && client.ErrorFd() < 0) {
                return Stop::GrabberEnded;
            }
            const int toTimeout = MillisecondsToTimeout();
            if (toTimeout == 0) {
                return Stop::TimedOut;
            }
            // Negative descriptors are skipped by poll. Standard output is
            // polled for nothing: only its error or hang-up shows, which is
            // how a reader that went away is noticed while no events come.
            pollfd fds[5] = {{wakeReadFd, POLLIN, 0},
                             {client.MessageFd(), POLLIN, 0},
                             {client.OutputFd(), POLLIN, 0},
                             {client.ErrorFd(), POLLIN, 0},
                             {watchOutput ? STDOUT_FILENO : -1, 0, 0}};
            const int wait =
                toTimeout < 0 ? kPresenceCheckMilliseconds : std::min(toTimeout, kPresenceCheckMilliseconds);
            const int ready = poll(fds, 5, wait);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                Say(std::string("poll failed: ") + strerror(errno));
                return Stop::Requested;
            }
            if (ready == 0) {
                CheckWatchedDirectories();
                ContinueIfStopped();
                continue;
            }
            if (fds[0].revents != 0) {
                DrainWakeUps();
            }
            if (stopSignal != 0) {
                return Stop::Requested;
            }
            if ((fds[4].revents & POLLNVAL) != 0) {
                watchOutput = false;
            } else if ((fds[4].revents & (POLLERR | POLLHUP)) != 0) {
                return Stop::OutputClosed;
            }
            if (fds[2].revents != 0) {
                RouteOutputLines(client.ReadOutputLines());
            }
            if (fds[3].revents != 0) {
                RouteErrorLines(client.ReadErrorLines());
            }
            if (fds[1].revents != 0) {
                Stop reason;
                if (!TakeBurst(reason)) {
                    return reason;
                }
            }
            if (awake && !announced) {
                // The grabber sleeps until told to wake, and the adddirs came
                // before that: every refusal is in the message pipe by now.
                Stop reason;
                if (MessageReadyNow() && !TakeBurst(reason)) {
                    return reason;
                }
                Announce();
            }
        }
    }

    bool MessageReadyNow() {
        if (client.MessageBuffered()) {
            return true;
        }
        pollfd fd = {client.MessageFd(), POLLIN, 0};
        return fd.fd >= 0 && poll(&fd, 1, 0) == 1;
    }

    // Reads the messages that are there now, then writes what they made in
    // one go. False when the loop has to stop, with the reason.
    bool TakeBurst(Stop& reason) {
        bool stop = false;
        bool directoryWent = false;
        do {
            ReportRescan();
            // One record for every message, so that reading reuses its strings.
            FSGrabMsg& msg = received;
            switch (client.ReadMessage(msg)) {
                case KivFileEvent::MessageWait::Message:
                    break;
                case KivFileEvent::MessageWait::Broken:
                    reason = Stop::MessagesBroken;
                    stop = true;
                    continue;
                case KivFileEvent::MessageWait::Ended:
                case KivFileEvent::MessageWait::TimedOut:
                    continue;
            }
            if (KivFileEvent::IsUnheardDirectory(msg)) {
                TakeUnheard(msg);
                continue;
            }
            if (KivFileEvent::IsWatchRefusal(msg)) {
                if (TakeRefusal(msg)) {
                    reason = Stop::AllRefused;
                    stop = true;
                }
                continue;
            }
            if (msg.type != MsgType::FileEvent) {
                if (verbose) {
                    Tell("ignored a message of kind " + std::to_string(static_cast<int32_t>(msg.type)) +
                         " from the grabber");
                }
                continue;
            }
            // A watched directory goes only with one of these, or unseen (an
            // ancestor moved, an unmount), which the check once a second finds.
            directoryWent = directoryWent || msg.event == KivFileEvent::DirDeleted ||
                            msg.event == KivFileEvent::DirRenamed || msg.event == KivFileEvent::EventsDropped;
            if (!output.Take(msg)) {
                continue;
            }
            lastEventAt = Clock::now();
            if (options.oneEvent) {
                reason = Stop::OneEventDone;
                stop = true;
            }
        } while (!stop && stopSignal == 0 && output.Gathered() < kBurstBytes && client.MoreMessagesAtHand());
        // A stat per watch and burst would be a third of a trickle's system
        // calls: only when a directory went, or a second has passed.
        if (directoryWent ||
            Clock::now() - lastPresenceCheck >= std::chrono::milliseconds(kPresenceCheckMilliseconds)) {
            CheckWatchedDirectories();
        }
        switch (output.Flush()) {
            case Written::Done:
                return !stop;
            case Written::Closed:
                reason = Stop::OutputClosed;
                return false;
            case Written::Failed:
                reason = Stop::OutputFailed;
                return false;
            case Written::Stopped:
                reason = Stop::Requested;
                return false;
        }
        return !stop;
    }

    // A rescan long enough to be noticed shows its count once a second.
    void ReportRescan() {
        ReportScanTroubles();
        const KivFileEvent::RescanProgress progress = client.Rescanning();
        const auto now = Clock::now();
        if (!progress.rescanning) {
            rescanReported = false;
            return;
        }
        if (!rescanReported) {
            rescanReported = true;
            lastRescanReport = now;
        } else if (now - lastRescanReport >= std::chrono::seconds(1)) {
            lastRescanReport = now;
            Tell("rescanning after dropped events: " + std::to_string(progress.entriesScanned) + " entries so far");
        }
    }

    void ReportScanTroubles() {
        for (const KivFileEvent::ScanTrouble& problem : client.TakeScanTroubles()) {
            const std::string named = "'" + Fsgrab::EscapeForLine(problem.path) + "'";
            Say(problem.vanished ? "directory " + named + " vanished while it was being read"
                                 : "cannot read " + named + " completely (" + strerror(problem.error) +
                                       "); what was known of it is kept");
        }
    }

    // Without its own account the grabber runs as nobody, and any process of
    // that user may stop it; stopped, it would report nothing while fsgrab
    // waits in silence. This runs whenever a second passes without a word
    // from the grabber.
    void ContinueIfStopped() {
        const pid_t pid = client.Pid();
        siginfo_t info;
        memset(&info, 0, sizeof(info));
        if (pid <= 0 || waitid(P_PID, pid, &info, WSTOPPED | WNOHANG) != 0 || info.si_pid != pid) {
            return;
        }
        Say("the grabber had been stopped (signal " + std::to_string(info.si_status) +
            "), and has been continued: changes meanwhile may be reported as events dropped");
        kill(pid, SIGCONT);
    }

    void CheckWatchedDirectories() {
        lastPresenceCheck = Clock::now();
        for (const std::string& gone : presence.NewlyGone()) {
            Say("'" + Fsgrab::EscapeForLine(gone) +
                "' has been moved away or deleted: its watch now sees nothing, until a directory is there again");
        }
    }

    void DrainWakeUps() {
        char bytes[64];
        while (read(wakeReadFd, bytes, sizeof(bytes)) > 0) {
        }
    }

    void RouteOutputLines(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            Fsgrab::DeviceTrouble found = Fsgrab::DeviceTroubleIn(line);
            if (found != Fsgrab::DeviceTrouble::None) {
                trouble = found;
            }
            if (Fsgrab::TookWatch(line)) {
                ++watchesSent;
            } else if (Fsgrab::WokeUp(line) && watchesSent >= watches.size()) {
                awake = true;
            }
            if (verbose || !Fsgrab::IsGrabberChatter(line)) {
                SayForGrabber(line);
            }
        }
    }

    void RouteErrorLines(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            SayForGrabber(line);
        }
    }

    // A refused watch is said at once; true when no watch is left.
    bool TakeRefusal(const FSGrabMsg& msg) {
        const KivFileEvent::WatchRefusal refusal = KivFileEvent::ReadWatchRefusal(msg);
        auto known = cookies.find(refusal.watch.cookie);
        if (known == cookies.end() || refusedCookies.count(refusal.watch.cookie) != 0) {
            return false;
        }
        refusedCookies.insert(refusal.watch.cookie);
        Say("cannot watch '" + Fsgrab::EscapeForLine(known->second) + "': " + Fsgrab::EscapeForLine(refusal.reason));
        return refusedCookies.size() >= watches.size();
    }

    // A directory inside a watch that cannot be heard is said; the rest of the watch goes on.
    void TakeUnheard(const FSGrabMsg& msg) {
        const KivFileEvent::UnheardDirectory unheard = KivFileEvent::ReadUnheardDirectory(msg);
        Say("cannot hear '" + Fsgrab::EscapeForLine(unheard.path) + "': " + Fsgrab::EscapeForLine(unheard.reason) +
            "; the rest of its watch goes on");
    }

    // "watching N directories" counts the watches that took.
    void Announce() {
        announced = true;
        const size_t taken = watches.size() - refusedCookies.size();
        if (!options.quiet) {
            Tell("watching " + std::to_string(taken) + (taken == 1 ? " directory" : " directories"));
        }
    }

    // What the grabber still says while it ends is shown as usual; the
    // signal that asked to stop has been seen, so only a further one kills it
    // before the deadline.
    void StopGrabber() {
        DrainWakeUps();
        KivFileEvent::StopHandlers handlers;
        handlers.outputLines = [this](const std::vector<std::string>& lines) { RouteOutputLines(lines); };
        handlers.errorLines = [this](const std::vector<std::string>& lines) { RouteErrorLines(lines); };
        handlers.interruptFd = wakeReadFd;
        KivFileEvent::GrabberEnd end = client.Stop(KivFileEvent::kStopDeadline, handlers);
        if (end.killed) {
            Say("the grabber did not end when told to, and was killed");
        }
        if (verbose) {
            Tell("the grabber ended by " + Fsgrab::DescribeEnd(end));
        }
    }

    const Fsgrab::Options& options;
    const std::vector<Fsgrab::WatchDirectory>& watches;
    const int outputFd;
    const int wakeReadFd;
    Fsgrab::OutputPipeline output;
    Fsgrab::WatchPresence presence;
    KivFileEvent::GrabberClient client;
    std::map<uint64_t, std::string> cookies;
    Fsgrab::DeviceTrouble trouble = Fsgrab::DeviceTrouble::None;
    Clock::time_point lastEventAt;
    Clock::time_point lastPresenceCheck;
    FSGrabMsg received;
    size_t watchesSent = 0;  // adddirs the grabber has received
    bool awake = false;      // and after them the endsleep
    std::set<uint64_t> refusedCookies;
    bool announced = false;
    bool rescanReported = false;
    Clock::time_point lastRescanReport;
};

// --fromfile: false with `error` when the list cannot be read.
bool ReadDirectoryList(const std::string& name, std::vector<std::string>& directories, std::string& error) {
    std::string text;
    if (name == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream file(name, std::ios::binary);
        if (!file) {
            error = "cannot read the list '" + Fsgrab::EscapeForLine(name) + "' of --fromfile: " + strerror(errno);
            return false;
        }
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (file.bad()) {
            error = "cannot read the list '" + Fsgrab::EscapeForLine(name) + "' of --fromfile: " + strerror(errno);
            return false;
        }
    }
    for (const std::string& directory : Fsgrab::DirectoriesFromList(text)) {
        directories.push_back(directory);
    }
    return true;
}

int Usage(const std::string& error) {
    Say(error);
    fputs("Try 'fsgrab --help' for more information.\n", stderr);
    return Fsgrab::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    const bool outputClosed = OccupyClosedStandardDescriptors();
    Fsgrab::Options options;
    std::string error;
    if (!Fsgrab::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        return Usage(error);
    }
    toSyslog = options.syslog;
    if (toSyslog) {
        openlog("fsgrab", LOG_PID, LOG_USER);
    }
    const bool writesOutput = options.help || options.version || (!options.syslog && options.outfile.empty());
    if (outputClosed && writesOutput) {
        Say("standard output is closed: there is nowhere to write (give -o FILE or --syslog instead)");
        return Fsgrab::kExitFailed;
    }
    if (options.help) {
        fputs(Fsgrab::HelpText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        fputs(Fsgrab::VersionText().c_str(), stdout);
        return 0;
    }
    verbose = options.verbose;

    Fsgrab::EventSelection selection;
    Fsgrab::PathPatterns patterns;
    if (!Fsgrab::ParseEventLists(options.eventLists, selection, error) ||
        !patterns.Compile(options.includes, options.excludes, error) ||
        (options.hasFormat && !Fsgrab::CheckEventFormat(options.format, error))) {
        return Usage(error);
    }
    if (options.hasFormat && options.json) {
        return Usage("--format and --json do not go together");
    }
    if (!options.fromfile.empty() && !ReadDirectoryList(options.fromfile, options.directories, error)) {
        Say(error);
        return Fsgrab::kExitUsage;
    }
    if (options.directories.empty()) {
        Say("no directory given: the list of --fromfile is empty");
        return Fsgrab::kExitUsage;
    }

    std::vector<Fsgrab::WatchDirectory> watches;
    bool allResolved = true;
    for (const std::string& argument : options.directories) {
        Fsgrab::WatchDirectory directory;
        if (Fsgrab::ResolveWatchDirectory(argument, directory, error)) {
            watches.push_back(directory);
        } else {
            Say(error);
            allResolved = false;
        }
    }
    if (!allResolved) {
        return Fsgrab::kExitUsage;
    }

    KivCore::UniqueFd outfile;
    if (!options.outfile.empty() && !Fsgrab::OpenOutputFile(options.outfile, outfile, error)) {
        Say(error);
        return Fsgrab::kExitUsage;
    }

    std::string grabberPath =
        options.grabber.empty() ? KivFileEvent::GrabberClient::GrabberBesideThisProgram() : options.grabber;
    if (grabberPath.empty()) {
        Say("cannot tell where fsgrab itself lies; give the grabber's path with --grabber PATH");
        return Fsgrab::kExitFailed;
    }

    int wakePipe[2];
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0 || !InstallSignalHandlers(wakePipe[1])) {
        Say(std::string("cannot set up signal handling: ") + strerror(errno));
        return Fsgrab::kExitFailed;
    }
    KivCore::pGlobalLogHandler = ReportLibraryEvent;

    int status;
    {
        GrabberSession session(options, watches, std::move(patterns), selection,
                               outfile ? outfile.get() : STDOUT_FILENO, wakePipe[0]);
        status = session.Run(grabberPath);
    }
    KivCore::pGlobalLogHandler = nullptr;
    return status;
}
