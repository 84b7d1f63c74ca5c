// fsgrab: watches directories through the grabber and prints their file
// events, one line each, until it is interrupted.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CommandLine.h"
#include "EventText.h"
#include "GrabberClient.h"
#include "GrabberOutcome.h"
#include "KivCore.h"
#include "WatchDirectory.h"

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

// A Ctrl-C at the terminal goes to the whole foreground process group, the
// grabber included. An ignored disposition survives exec (a caught one does
// not), so the grabber is started with SIGINT ignored: fsgrab alone answers
// it, with quit, and the grabber ends the orderly way.
bool StartWithInterruptIgnored(KivFileEvent::GrabberClient& client, const std::string& grabberPath) {
    struct sigaction ignore;
    struct sigaction previous;
    memset(&ignore, 0, sizeof(ignore));
    sigemptyset(&ignore.sa_mask);
    ignore.sa_handler = SIG_IGN;
    const bool swapped = sigaction(SIGINT, &ignore, &previous) == 0;
    const bool started = client.Start(grabberPath);
    const int startErrno = errno;
    if (swapped) {
        sigaction(SIGINT, &previous, nullptr);
    }
    errno = startErrno;
    return started;
}

void Say(const std::string& text) {
    std::string line = "fsgrab: " + text + "\n";
    fputs(line.c_str(), stderr);
}

void ReportLibraryEvent(int level, int code, const char* category, const char* message, const char*, int,
                        const char* function, KivCore::TimeStamp*) {
    if (verbose) {
        Say(std::string(category) + ": " + function + ": " + message + " (" + (level <= 1 ? "error" : "info") +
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

enum class Written { Done, Closed, Failed, Stopped };

enum class Stop {
    Requested,       // a signal asked to stop
    OutputClosed,    // standard output's reader has gone
    OutputFailed,    // standard output cannot take more
    GrabberEnded,    // the grabber ended without being told
    MessagesBroken,  // the grabber's messages cannot be read
};

class Session {
public:
    Session(const Fsgrab::Options& givenOptions, const std::vector<Fsgrab::WatchDirectory>& givenWatches, int wakeFd)
        : options(givenOptions), watches(givenWatches), wakeReadFd(wakeFd) {}

    int Run(const std::string& grabberPath) {
        if (!StartWithInterruptIgnored(client, grabberPath)) {
            const int startErrno = errno;
            Say("cannot run the grabber '" + Fsgrab::EscapeForLine(grabberPath) + "': " + strerror(startErrno));
            if (options.grabber.empty()) {
                Say("it is looked for in fsgrab's own directory; give its path with --grabber PATH");
            }
            return 1;
        }
        for (size_t i = 0; i < watches.size(); ++i) {
            cookies[i + 1] = watches[i].canonical;
            // A grabber that failed at once refuses these; its end tells why.
            client.AddWatch(watches[i].canonical, options.recursive, i + 1);
        }
        client.Wake();

        for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            std::string file = RegularFileBehind(fd);
            if (!file.empty()) {
                ownOutputFiles.push_back(file);
            }
        }

        Stop reason = Loop();
        if (reason == Stop::GrabberEnded) {
            KivFileEvent::GrabberEnd end = client.Finish();
            for (const std::string& line : Fsgrab::DescribeUnexpectedEnd(end, trouble)) {
                Say(line);
            }
            return 1;
        }
        if (reason == Stop::MessagesBroken) {
            Say("the grabber's messages cannot be read; stopping it");
        }
        if (reason == Stop::OutputFailed) {
            Say(std::string("cannot write to standard output: ") + strerror(writeErrno));
        }
        StopGrabber();
        return reason == Stop::Requested || reason == Stop::OutputClosed ? 0 : 1;
    }

private:
    Stop Loop() {
        bool watchOutput = true;
        for (;;) {
            if (stopSignal != 0) {
                return Stop::Requested;
            }
            if (client.MessageBuffered()) {
                Stop reason;
                if (!HandleMessage(reason)) {
                    return reason;
                }
                continue;
            }
            if (client.MessageFd() < 0 && client.OutputFd() < 0 && client.ErrorFd() < 0) {
                return Stop::GrabberEnded;
            }
            // Negative descriptors are skipped by poll. Standard output is
            // polled for nothing: only its error or hang-up shows, which is
            // how a reader that went away is noticed while no events come.
            pollfd fds[5] = {{wakeReadFd, POLLIN, 0},
                             {client.MessageFd(), POLLIN, 0},
                             {client.OutputFd(), POLLIN, 0},
                             {client.ErrorFd(), POLLIN, 0},
                             {watchOutput ? STDOUT_FILENO : -1, 0, 0}};
            if (poll(fds, 5, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                Say(std::string("poll failed: ") + strerror(errno));
                return Stop::Requested;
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
                if (!HandleMessage(reason)) {
                    return reason;
                }
            }
        }
    }

    // False when the loop has to stop, with the reason.
    bool HandleMessage(Stop& reason) {
        FSGrabMsg msg;
        switch (client.ReadMessage(msg)) {
            case KivFileEvent::MessageWait::Message:
                break;
            case KivFileEvent::MessageWait::Broken:
                reason = Stop::MessagesBroken;
                return false;
            case KivFileEvent::MessageWait::Ended:
            case KivFileEvent::MessageWait::TimedOut:
                return true;
        }
        if (msg.type != MsgType::FileEvent) {
            if (verbose) {
                Say("ignored a message of kind " + std::to_string(static_cast<int32_t>(msg.type)) +
                    " from the grabber");
            }
            return true;
        }
        if (IsOwnOutput(msg)) {
            return true;
        }
        std::string line =
            options.json ? Fsgrab::JsonEventLine(msg, WatchedDirectory(msg)) : Fsgrab::HumanEventLine(msg);
        line += '\n';
        switch (WriteOut(line)) {
            case Written::Done:
                return true;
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
        return true;
    }

    // Output going to a file in a watched directory would report every line
    // written as a modification, which would be written as a line, and so on.
    bool IsOwnOutput(const FSGrabMsg& msg) const {
        if (msg.event != KivFileEvent::FileModified) {
            return false;
        }
        for (const std::string& file : ownOutputFiles) {
            if (msg.path == file) {
                return true;
            }
        }
        return false;
    }

    static std::string RegularFileBehind(int fd) {
        struct stat info;
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            return std::string();
        }
        char path[PATH_MAX];
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t length = readlink(link.c_str(), path, sizeof(path));
        return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
    }

    std::string WatchedDirectory(const FSGrabMsg& msg) const {
        auto known = cookies.find(msg.descriptor.cookie);
        if (known != cookies.end()) {
            return known->second;
        }
        return KivFileEvent::WatchedDirectory(msg);
    }

    // Writes in pieces a pipe takes without blocking, so that a signal is
    // noticed even while a slow reader keeps standard output full.
    Written WriteOut(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            if (stopSignal != 0) {
                return Written::Stopped;
            }
            pollfd fds[2] = {{STDOUT_FILENO, POLLOUT, 0}, {wakeReadFd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                writeErrno = errno;
                return Written::Failed;
            }
            if (fds[0].revents == 0) {
                continue;
            }
            size_t piece = std::min<size_t>(text.size() - done, PIPE_BUF);
            ssize_t written = write(STDOUT_FILENO, text.data() + done, piece);
            if (written < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                writeErrno = errno;
                return errno == EPIPE ? Written::Closed : Written::Failed;
            }
            done += static_cast<size_t>(written);
        }
        return Written::Done;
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
            if (verbose || !Fsgrab::IsGrabberChatter(line)) {
                fputs(("grabber: " + Fsgrab::EscapeForLine(line) + "\n").c_str(), stderr);
            }
        }
    }

    void RouteErrorLines(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            fputs(("grabber: " + Fsgrab::EscapeForLine(line) + "\n").c_str(), stderr);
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
            Say("the grabber ended by " + Fsgrab::DescribeEnd(end));
        }
    }

    const Fsgrab::Options& options;
    const std::vector<Fsgrab::WatchDirectory>& watches;
    int wakeReadFd;
    KivFileEvent::GrabberClient client;
    std::map<uint64_t, std::string> cookies;
    std::vector<std::string> ownOutputFiles;
    Fsgrab::DeviceTrouble trouble = Fsgrab::DeviceTrouble::None;
    int writeErrno = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Fsgrab::Options options;
    std::string error;
    if (!Fsgrab::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        Say(error);
        fputs("Try 'fsgrab --help' for more information.\n", stderr);
        return 2;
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
        return 2;
    }

    std::string grabberPath =
        options.grabber.empty() ? KivFileEvent::GrabberClient::GrabberBesideThisProgram() : options.grabber;
    if (grabberPath.empty()) {
        Say("cannot tell where fsgrab itself lies; give the grabber's path with --grabber PATH");
        return 1;
    }

    int wakePipe[2];
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0 || !InstallSignalHandlers(wakePipe[1])) {
        Say(std::string("cannot set up signal handling: ") + strerror(errno));
        return 1;
    }
    KivCore::pGlobalLogHandler = ReportLibraryEvent;

    int status;
    {
        Session session(options, watches, wakePipe[0]);
        status = session.Run(grabberPath);
    }
    KivCore::pGlobalLogHandler = nullptr;
    return status;
}
