// File operation to line printed by a watcher, for `fsgrab -r` (the grabber
// behind it) beside `inotifywait -m -r` and a bare fanotify reader that reads
// and discards (the floor), all watching in the same run. Runs in a private
// mount namespace on a fresh tmpfs and on a loop-mounted ext4 image, so that
// the rest of the machine's traffic is not measured.
//
//   a  100,000 creates by one writer at full speed: CPU per event (user,
//      system) of each process, p50 and p99 latency
//   b  2,000 creates at 200 per second: p50 and p99 latency
//   c  an idle watched directory while 100,000 creates happen elsewhere on
//      the same filesystem, and on another one: CPU per foreign event
//   d  4 writers, three runs: events lost and whether each loss was reported
//   e  GetWatchPath at 1 to 100,000 watches, from kiv_event_decoder_bench
//   f  peak RSS after a million events (500,000 creates and deletes)
//   p  phases at a steady 5,000 changes per second, 10,000 each: create,
//      modify, rename, delete, mkdir, rmdir; p50 and p99 latency and CPU of
//      fsgrab at a few latency bounds (-l), beside inotifywait and the
//      two-hop floor (kiv_two_hop_floor: the least a child and its parent
//      do per change; also in b)
//   g  a burst of 1,000,000 changes (500,000 files made and removed)
//      while each watcher is stopped for 10 s: events lost and dropped lines
//      of fsgrab (its grabber reads on and holds what fsgrab has not taken),
//      inotifywait and fsnotifywait -S; the grabber's peak memory
//   mixed  create with data, rename, append, delete, mkdir, rmdir in
//      directories that exist before the watchers start, so that inotifywait's
//      watches are in place and every watcher can see every event
//
//   kiv_fanotify_end_to_end_bench [--fsgrab PATH] [--decoder-bench PATH]
//                                 [--scale N]   (divides every count by N)
//                                 [--only LETTERS]  (the parts to run, e.g. pb)
//
// Needs root (fanotify filesystem marks, mounts); installs inotify-tools when
// missing. inotifywait runs under stdbuf -oL, so that each event leaves when
// it is printed, as latency needs.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "FSGrabMsg.h"
#include "GrabberClient.h"
#include "PrivateFilesystems.h"
#include "ScratchFiles.h"
#include "WaitOrKill.h"

namespace {

using Clock = std::chrono::steady_clock;

// Stamps both ends of a latency: the moment an operation returned and the moment its line was
// read. The steady clock has one base for every process on the machine, so a time that a forked
// writer takes in ParallelCreates can be subtracted from one that a reader thread takes here.
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What a watcher reported, one key per change: "C path", "M path", "D path",
// "R destination"; the first arrival of each key counts.
class Arrivals {
public:
    // emplace leaves an existing entry alone, so a repeated key, such as several modify lines for
    // one file, keeps its first arrival time. The line count still rises for the repeat, and Drain
    // reads that count as a sign that the watcher is busy.
    void Seen(std::string key, int64_t at) {
        std::lock_guard<std::mutex> lock(mutex_);
        firstSeen_.emplace(std::move(key), at);
        ++lines_;
    }
    // Kept apart from the line count: a dropped report names no path, so it can match no
    // operation, and it does not restart Drain's quiet period.
    void Dropped() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++dropped_;
    }
    // Returns false for a key that has not arrived and then leaves the caller's time untouched, so
    // the time may be read just after a true result.
    bool Find(const std::string& key, int64_t& at) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = firstSeen_.find(key);
        if (found == firstSeen_.end()) return false;
        at = found->second;
        return true;
    }
    // Walks the whole map under the lock, which is cheap at start-up, where it is used, while the
    // map is small. A prefix is needed there because each sentinel file has its own number: "C
    // /x/ready" is satisfied by "C /x/ready17".
    bool Has(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : firstSeen_)
            if (entry.first.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }
    uint64_t Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    uint64_t DroppedCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }

private:
    // Guards the three fields below: a watcher's reader thread fills them while the main thread
    // polls and evaluates them.
    std::mutex mutex_;
    std::unordered_map<std::string, int64_t> firstSeen_;
    uint64_t lines_ = 0;
    uint64_t dropped_ = 0;
};

struct Operation {
    std::string key;
    // Taken after the system call has returned. A watcher on another core may have reported the
    // change by then, so a latency worked out from it can come out slightly negative.
    int64_t doneAt;
};

// CPU time of a whole process, from /proc: the total to the nanosecond from
// each thread's schedstat, the split into user and system from clock ticks
// (good to about 10 ms of CPU).
struct Usage {
    double userSeconds = 0, systemSeconds = 0, totalSeconds = 0;
    long peakKiB = 0;
};

// Adds up the first number of each thread's schedstat, its time on a CPU in nanoseconds, over the
// threads listed at this moment. A process that is gone has no task directory, and the result is
// 0.
double ThreadsRunTime(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    double seconds = 0;
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long ns = 0;
        if (schedstat >> ns) seconds += static_cast<double>(ns) / 1e9;
    }
    if (dir) closedir(dir);
    return seconds;
}

// A pid of 0 or less, as a LineWatcher or FloorReader holds before its start and after its stop,
// gives all zeros. The usage must therefore be read before a watcher is stopped, or its cost is
// gone.
Usage UsageOf(pid_t pid) {
    Usage usage;
    if (pid <= 0) return usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field of stat is the program name in parentheses, and it may itself hold spaces
    // and parentheses. Searching for the last ')' skips it whatever it contains; counting words
    // from the start of the line would go astray on such a name.
    size_t close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        // The text after the name begins with the state, which is field 3, so the index starts
        // there; fields 14 and 15 are the user and system time in clock ticks. With 100 ticks a
        // second, a utime of 250 becomes 2.5 s.
        for (int index = 3; fields >> field; ++index) {
            if (index == 14) utime = std::atol(field.c_str());
            if (index == 15) {
                stime = std::atol(field.c_str());
                break;
            }
        }
        double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        usage.userSeconds = static_cast<double>(utime) / tick;
        usage.systemSeconds = static_cast<double>(stime) / tick;
    }
    usage.totalSeconds = ThreadsRunTime(pid);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmHWM:") == 0) usage.peakKiB = std::atol(line.c_str() + 6);
    return usage;
}

// Two processes as one: fsgrab and its grabber.
Usage Both(const Usage& a, const Usage& b) {
    // The peaks are added although the two processes may reach them at different moments, so the
    // sum is an upper bound on what they held together.
    return {a.userSeconds + b.userSeconds, a.systemSeconds + b.systemSeconds, a.totalSeconds + b.totalSeconds,
            a.peakKiB + b.peakKiB};
}

// Times are subtracted, but the peak is taken from the later reading as it is: VmHWM is a
// high-water mark since the process began, and a difference of two marks would not be the memory
// used in between.
Usage Minus(const Usage& after, const Usage& before) {
    return {after.userSeconds - before.userSeconds, after.systemSeconds - before.systemSeconds,
            after.totalSeconds - before.totalSeconds, after.peakKiB};
}

// By default the name must be new, so a leftover file makes the call fail instead of passing as a
// create. Callers that modify give flags without O_CREAT, so a missing file fails too. An empty
// text skips the write, and a plain create causes no modify event.
bool MakeFile(const std::string& path, const char* text = "", int flags = O_WRONLY | O_CREAT | O_EXCL) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t length = std::strlen(text);
    bool ok = length == 0 || write(fd, text, length) == static_cast<ssize_t>(length);
    // close stands first so that it runs even when the write failed; the other way round, a failed
    // write would leave the descriptor open.
    return close(fd) == 0 && ok;
}

// ---- watchers -----------------------------------------------------------------

// A watcher program whose standard output is read by a thread of ours; each
// line is turned into a key as it arrives.
// Each kind stops it in its own destructor, while its Line still exists.
class LineWatcher {
public:
    virtual ~LineWatcher() = default;

    bool Start(const std::vector<std::string>& command, const std::string& dir) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            // A group of its own, below ours: a watcher that part g keeps
            // stopped is then not hung up by the kernel when the shell that
            // ran the bench exits, leaving the bench's group orphaned (the
            // burst's watchers all died so once, and got nothing). It still
            // ends with the bench.
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], 1);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 2);
            std::vector<char*> argv;
            for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (pid_ > 0) setpgid(pid_, pid_);  // also here, before part g can stop it
        close(out[1]);
        outFd_ = out[0];
        reader_ = std::thread([this] { Read(); });
        // Watching once a change of the directory shows up.
        static int sentinels = 0;
        for (int turn = 0; turn < 400; ++turn) {
            MakeFile(dir + "/ready" + std::to_string(sentinels++));
            for (int wait = 0; wait < 10; ++wait) {
                if (arrivals.Has("C " + dir + "/ready")) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return false;
    }

    // The order matters: the process ends first, which closes the pipe's write end and lets Read
    // return, then the thread is joined, and the descriptor is closed last, when nobody reads from
    // it. A second call finds nothing left to do, so stopping early and again in a destructor is
    // fine.
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGINT);
            KivTest::WaitOrKill(pid_, std::chrono::seconds(5));
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        if (outFd_ >= 0) close(outFd_);
        outFd_ = -1;
    }

    pid_t Pid() const { return pid_; }
    Arrivals arrivals;

protected:
    // Called on the reader thread, once per complete line, with the time at which the read that
    // completed it returned.
    virtual void Line(const std::string& line, int64_t at) = 0;

private:
    // Runs until end of file or an error. One time is taken per read, so lines that arrive in one
    // chunk share it. An unfinished last line waits in pending: a chunk "created /a\ncrea" hands
    // on "created /a" and keeps "crea" for the next read.
    void Read() {
        std::string pending;
        std::vector<char> buffer(1 << 16);
        for (;;) {
            ssize_t got = read(outFd_, buffer.data(), buffer.size());
            if (got <= 0) return;
            int64_t at = NowNs();
            pending.append(buffer.data(), static_cast<size_t>(got));
            size_t start = 0;
            for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
                Line(pending.substr(start, end - start), at);
            // The consumed lines are removed once per chunk rather than one at a time, so that a
            // chunk of many lines does not move the rest of the buffer for each.
            pending.erase(0, start);
        }
    }

    pid_t pid_ = -1;
    int outFd_ = -1;
    std::thread reader_;
};

// fsgrab's text lines: "created [dir] P", "modified P", "deleted [dir] P",
// "renamed [dir] A -> B", "events dropped". The grabber is fsgrab's child.
class FsgrabWatcher : public LineWatcher {
public:
    ~FsgrabWatcher() override { Stop(); }
    // Puts the extra options before the directory and then looks up the grabber. The lookup has to
    // follow the base Start: once a sentinel has been reported, the child that delivers events
    // surely exists. Without a child the start counts as failed, since its CPU could not be
    // measured.
    bool Start(const std::string& fsgrab, const std::string& dir, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> command = {fsgrab, "-r"};
        command.insert(command.end(), extra.begin(), extra.end());
        command.push_back(dir);
        if (!LineWatcher::Start(command, dir)) return false;
        std::ifstream children("/proc/" + std::to_string(Pid()) + "/task/" + std::to_string(Pid()) + "/children");
        children >> grabber_;
        return grabber_ > 0;
    }
    pid_t GrabberPid() const { return grabber_; }

protected:
    // Both forms, with and without "dir ", give the same key, so a workload need not say whether
    // it made a file or a directory. "renamed dir /a -> /b" splits into the verb and "dir /a ->
    // /b", loses "dir ", and is stored as "R /b", the four characters of the arrow being skipped.
    void Line(const std::string& line, int64_t at) override {
        if (line == "events dropped") return arrivals.Dropped();
        size_t space = line.find(' ');
        if (space == std::string::npos) return;
        std::string verb = line.substr(0, space), rest = line.substr(space + 1);
        if (rest.compare(0, 4, "dir ") == 0) rest.erase(0, 4);
        if (verb == "created") arrivals.Seen("C " + rest, at);
        if (verb == "modified") arrivals.Seen("M " + rest, at);
        if (verb == "deleted") arrivals.Seen("D " + rest, at);
        size_t arrow = rest.find(" -> ");
        if (verb == "renamed" && arrow != std::string::npos) arrivals.Seen("R " + rest.substr(arrow + 4), at);
    }

private:
    pid_t grabber_ = -1;
};

// kiv_two_hop_floor's "C name" lines, for changes directly in the watched
// directory (the phases and the trickle make no others); the relaying child
// is its own.
class TwoHopFloorWatcher : public LineWatcher {
public:
    ~TwoHopFloorWatcher() override { Stop(); }
    bool Start(const std::string& program, const std::string& dir) {
        dir_ = dir;
        if (!LineWatcher::Start({program, dir}, dir)) return false;
        std::ifstream children("/proc/" + std::to_string(Pid()) + "/task/" + std::to_string(Pid()) + "/children");
        children >> child_;
        return child_ > 0;
    }
    pid_t ChildPid() const { return child_; }

protected:
    void Line(const std::string& line, int64_t at) override {
        if (line.size() > 2 && line[1] == ' ') arrivals.Seen(line.substr(0, 2) + dir_ + "/" + line.substr(2), at);
    }

private:
    std::string dir_;
    pid_t child_ = -1;
};

// inotifywait's "%e %w%f" lines; stdbuf execs it in place, so the pid is its own.
class InotifyWatcher : public LineWatcher {
public:
    ~InotifyWatcher() override { Stop(); }
    bool Start(const std::string& dir) {
        // The move event covers both halves of a rename; Line makes a key from the arriving half.
        // The format puts the event names first and then directory and file name joined, which is
        // what Line splits at the first space.
        return LineWatcher::Start({"stdbuf", "-oL", "inotifywait", "-m", "-r", "-q", "-e", "create", "-e", "modify",
                                   "-e", "delete", "-e", "move", "--format", "%e %w%f", dir},
                                  dir);
    }

protected:
    // The first word may be a list such as "CREATE,ISDIR", so the names are searched for inside it
    // instead of compared whole. An overflow is tested first because it belongs to no path. A
    // MOVED_FROM line matches no branch and leaves no key, since a rename is keyed by its
    // destination.
    void Line(const std::string& line, int64_t at) override {
        size_t space = line.find(' ');
        std::string events = line.substr(0, space);
        std::string path = space == std::string::npos ? "" : line.substr(space + 1);
        if (events.find("Q_OVERFLOW") != std::string::npos)
            arrivals.Dropped();
        else if (events.find("MOVED_TO") != std::string::npos)
            arrivals.Seen("R " + path, at);
        else if (events.find("CREATE") != std::string::npos)
            arrivals.Seen("C " + path, at);
        else if (events.find("MODIFY") != std::string::npos)
            arrivals.Seen("M " + path, at);
        else if (events.find("DELETE") != std::string::npos)
            arrivals.Seen("D " + path, at);
    }
};

// fsnotifywait -S: fanotify on the whole filesystem, as "%e %w%f" lines.
class FsnotifyWatcher : public InotifyWatcher {
public:
    ~FsnotifyWatcher() override { Stop(); }
    bool Start(const std::string& dir) {
        return LineWatcher::Start({"stdbuf", "-oL", "fsnotifywait", "-m", "-S", "-q", "-e", "create", "-e", "modify",
                                   "-e", "delete", "-e", "move", "--format", "%e %w%f", dir},
                                  dir);
    }

protected:
    // It names a deleted file "PATH (deleted)".
    void Line(const std::string& line, int64_t at) override {
        // The suffix must go before the line is parsed, or the key would not equal the one the
        // workload noted. "DELETE /a/f (deleted)" has 21 characters, the suffix 10, so the first
        // 11, "DELETE /a/f", are passed on. The size test keeps the subtraction from wrapping on a
        // short line.
        const std::string suffix = " (deleted)";
        if (line.size() > suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
            return InotifyWatcher::Line(line.substr(0, line.size() - suffix.size()), at);
        InotifyWatcher::Line(line, at);
    }
};

// Whether the process has ended (a zombie, not yet reaped, counts).
bool Ended(pid_t pid) {
    // A watcher that has died stays in /proc as a zombie until Stop reaps it, so existence alone
    // would not tell. An unreadable stat gives an empty text and counts as ended; otherwise the
    // state letter two characters after the last ')' decides.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// A grabber of its own read through the client library, without fsgrab: its
// latency is the grabber's share of fsgrab's.
class ClientWatcher {
public:
    ~ClientWatcher() { Stop(); }

    // The watch is requested before the reader thread starts, so the client object is used by one
    // thread at a time. Readiness is then shown as for the other watchers, by a numbered sentinel
    // file, under a name of its own so that it cannot clash with theirs in the same directory.
    bool Start(const std::string& grabber, const std::string& dir) {
        if (!client_.Start(grabber) || !client_.AddWatch(dir, true, 1) || !client_.Wake()) return false;
        reader_ = std::thread([this] { Read(); });
        static int sentinels = 0;
        for (int turn = 0; turn < 400; ++turn) {
            MakeFile(dir + "/client-ready" + std::to_string(sentinels++));
            for (int wait = 0; wait < 10; ++wait) {
                if (arrivals.Has("C " + dir + "/client-ready")) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return false;
    }
    // The reader notices the flag at its next turn, after a wait of at most about 50 ms for a
    // message. It is joined before the client is stopped, because both use the same client object.
    void Stop() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (client_.Running()) client_.Stop();
    }
    pid_t Pid() const { return client_.Pid(); }
    Arrivals arrivals;

private:
    void Read() {
        while (!stop_) {
            FSGrabMsg msg;
            // A timeout and any other result that is not a message lead back to the loop's test of
            // the stop flag. Without the time limit, a quiet grabber would keep Stop waiting at
            // the join.
            if (client_.WaitForMessage(msg, 50) != KivFileEvent::MessageWait::Message) continue;
            int64_t at = NowNs();
            // Creates and drops are the kinds kept here, which is enough for parts a and b, whose
            // operations are all creates. A part with other changes would count them as lost by
            // this watcher until they get a key here.
            switch (msg.event) {
                case KivFileEvent::FileCreated:
                case KivFileEvent::DirCreated:
                    arrivals.Seen("C " + msg.path, at);
                    break;
                case KivFileEvent::EventsDropped:
                    arrivals.Dropped();
                    break;
                default:
                    break;
            }
        }
    }
    KivFileEvent::GrabberClient client_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
};

// The floor: a process with the grabber's fanotify group flags and mask on the
// same filesystem, which reads and discards. It counts the events it read and
// says so when told to stop.
class FloorReader {
public:
    ~FloorReader() { Stop(); }

    // With a pause after each read that took something, reads take batches
    // as the grabber's do under a burst; without, each wake-up reads what has come.
    bool Start(const std::string& dir, int pauseMicroseconds = 0) {
        // Three pipes tie the child to this object: one tells that its mark is in place, one tells
        // it to stop, and one brings back its count of events.
        int ready[2], stop[2], count[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0 || pipe2(count, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(stop[1]);
            close(count[0]);
            // The group reports directory ids and names, which create, delete and rename marks
            // require. It does not block, so a wake-up with nothing left to read returns to poll.
            // The mark covers the whole filesystem that holds the directory, not the directory
            // alone.
            int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME_TARGET,
                                   O_RDONLY | O_LARGEFILE | O_CLOEXEC);
            if (fd < 0 || fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                                        FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_ONDIR, AT_FDCWD,
                                        dir.c_str()) != 0)
                _exit(1);
            // Sent after the mark has succeeded, so that Start cannot return while changes would
            // still go unseen. A failure before this point exits without the byte.
            if (write(ready[1], "r", 1) != 1) _exit(1);
            std::vector<char> buffer(64 * 1024);
            uint64_t events = 0;
            for (;;) {
                pollfd entries[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
                if (poll(entries, 2, -1) < 0) continue;
                // Tested before the read, so a stop request ends the loop even while events are
                // still queued; those are not in the count.
                if (entries[1].revents) break;
                ssize_t got = read(fd, buffer.data(), buffer.size());
                // Events have different lengths, so the walk advances by each event's own length.
                // A failed read gives a negative size and the loop is not entered.
                for (ssize_t at = 0; got > 0 && at < got;) {
                    auto* metadata = reinterpret_cast<fanotify_event_metadata*>(buffer.data() + at);
                    ++events;
                    at += metadata->event_len;
                }
                // Sleeping after a read lets events pile up in the kernel's queue, so the next
                // read takes many at once and the cost of a wake-up is shared among them.
                if (got > 0 && pauseMicroseconds > 0) usleep(static_cast<useconds_t>(pauseMicroseconds));
            }
            _exit(write(count[1], &events, sizeof events) == sizeof events ? 0 : 1);
        }
        // The parent's copies of the child's ends are closed before the read below. If the child
        // exits early, or the fork failed, no writer is left, the read returns 0 and Start reports
        // false instead of blocking.
        close(ready[1]);
        close(stop[0]);
        close(count[1]);
        stopFd_ = stop[1];
        countFd_ = count[0];
        char byte = 0;
        bool ok = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        return ok;
    }

    // The events it read.
    uint64_t Stop() {
        // A repeated call, as from the destructor, returns the count kept from the first one.
        if (pid_ <= 0) return events_;
        // A byte rather than a close: later forks of this process hold the write end too.
        if (write(stopFd_, "s", 1) != 1) kill(pid_, SIGKILL);
        close(stopFd_);
        // Blocks until the child has left its loop and written its total, so the count is final. A
        // child that died without writing closes the pipe, and the count becomes 0. The child is
        // reaped afterwards.
        if (read(countFd_, &events_, sizeof events_) != sizeof events_) events_ = 0;
        close(countFd_);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return events_;
    }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stopFd_ = -1, countFd_ = -1;
    uint64_t events_ = 0;
};

// All of them on one directory, started in turn and stopped together; the
// client's grabber only where latency is measured.
struct Watchers {
    FsgrabWatcher fsgrab;
    InotifyWatcher inotify;
    FloorReader floor, batchedFloor;
    ClientWatcher client;
    bool Start(const std::string& fsgrabPath, const std::string& dir, bool withClient) {
        // Takes the grabber from the directory of fsgrab: "/x/bin/fsgrab" gives
        // "/x/bin/fseventgrabber". A path without a slash makes rfind return npos, npos + 1 is 0,
        // and the bare name remains.
        std::string grabber = fsgrabPath.substr(0, fsgrabPath.rfind('/') + 1) + "fseventgrabber";
        // Stops at the first watcher that fails; the ones already running are ended by their
        // destructors. Each later start makes sentinel files that the earlier watchers also
        // report, so CPU readings have to begin after this returns.
        return fsgrab.Start(fsgrabPath, dir) && inotify.Start(dir) && floor.Start(dir) &&
               batchedFloor.Start(dir, 1000) && (!withClient || client.Start(grabber, dir));
    }
};

// ---- workloads ----------------------------------------------------------------

std::vector<Operation> Creates(const std::string& dir, int count) {
    std::vector<Operation> ops;
    ops.reserve(static_cast<size_t>(count));
    mkdir(dir.c_str(), 0755);
    for (int i = 0; i < count; ++i) {
        std::string path = dir + "/f" + std::to_string(i);
        // Ending at the first failure keeps the list to changes that happened. Its length is the
        // expected count, so a full filesystem shortens the run instead of showing up as lost
        // events.
        if (!MakeFile(path)) break;
        ops.push_back({"C " + path, NowNs()});
    }
    return ops;
}

std::vector<Operation> Trickle(const std::string& dir, int count, int perSecond) {
    std::vector<Operation> ops;
    mkdir(dir.c_str(), 0755);
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        // Each step is set from the start time, not from the previous step: at 200 per second,
        // operation 3 is due at 15 ms. A late operation therefore does not push back the ones
        // after it, and the mean rate holds.
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / perSecond));
        std::string path = dir + "/t" + std::to_string(i);
        if (!MakeFile(path)) break;
        ops.push_back({"C " + path, NowNs()});
    }
    return ops;
}

// Creates and deletes, so that a million events need few inodes.
std::vector<Operation> CreatesAndDeletes(const std::string& dir, int pairs) {
    std::vector<Operation> ops;
    mkdir(dir.c_str(), 0755);
    for (int i = 0; i < pairs; ++i) {
        std::string path = dir + "/f" + std::to_string(i);
        if (!MakeFile(path) || unlink(path.c_str()) != 0) break;
    }
    // One operation is returned for the whole run, the last delete, which is all that Drain needs
    // to know that a watcher has caught up. The caller must take the number of events from
    // elsewhere, since the list's length says nothing about it.
    ops.push_back({"D " + dir + "/f" + std::to_string(pairs - 1), NowNs()});
    return ops;
}

// The same creates from several processes at once, each in a directory of its own.
std::vector<Operation> ParallelCreates(const std::string& dir, int count, int processes) {
    mkdir(dir.c_str(), 0755);
    // Integer division, so each process makes the same number and a remainder is left out: 100,000
    // by 4 processes is 25,000 each. Since the operations are collected from what was done, the
    // expected count stays right.
    int perProcess = count / processes;
    size_t total = static_cast<size_t>(perProcess) * static_cast<size_t>(processes);
    // Children work on copies of ordinary memory after a fork, so their times could not come back
    // in a vector. The shared mapping is seen by both sides, and it starts zeroed, which here
    // means "not done".
    void* shared = mmap(nullptr, total * sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return {};
    auto* doneAt = static_cast<int64_t*>(shared);
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        std::string sub = dir + "/p" + std::to_string(p);
        mkdir(sub.c_str(), 0755);
        pid_t child = fork();
        if (child == 0) {
            for (int i = 0; i < perProcess; ++i) {
                // Each process owns a separate stretch of the array, so no lock is needed: with
                // 25,000 per process, file 5 of process 2 goes to slot 50,005. The loop that
                // collects the results must use the same formula.
                size_t index = static_cast<size_t>(p) * static_cast<size_t>(perProcess) + static_cast<size_t>(i);
                doneAt[index] = MakeFile(sub + "/f" + std::to_string(i)) ? NowNs() : 0;
            }
            // The child holds copies of the watchers and their pids; leaving by _exit keeps their
            // destructors from running here and signalling the real processes.
            _exit(0);
        }
        children.push_back(child);
    }
    // All children must have ended before the slots are read, since nothing else orders their
    // writes before the reading.
    for (pid_t child : children) waitpid(child, nullptr, 0);
    std::vector<Operation> ops;
    // The list runs process by process, not in order of time, so its last key may arrive while
    // lines of another process are still to come. Drain's demand for quiet turns besides the last
    // key matters here.
    for (int p = 0; p < processes; ++p)
        for (int i = 0; i < perProcess; ++i) {
            size_t index = static_cast<size_t>(p) * static_cast<size_t>(perProcess) + static_cast<size_t>(i);
            if (doneAt[index] != 0)
                ops.push_back({"C " + dir + "/p" + std::to_string(p) + "/f" + std::to_string(i), doneAt[index]});
        }
    munmap(shared, total * sizeof(int64_t));
    return ops;
}

// One kind of change, paced at `perSecond`, on the names the create phase made.
enum class PhaseKind { Create, Modify, Rename, Delete, Mkdir, Rmdir };

const char* PhaseName(PhaseKind kind) {
    switch (kind) {
        case PhaseKind::Create:
            return "create";
        case PhaseKind::Modify:
            return "modify";
        case PhaseKind::Rename:
            return "rename";
        case PhaseKind::Delete:
            return "delete";
        case PhaseKind::Mkdir:
            return "mkdir";
        case PhaseKind::Rmdir:
            return "rmdir";
    }
    return "?";
}

// Makes one change per name and stamps it after it returned, ending at the first failure so that
// the list holds nothing but changes that were made. If a watcher or the disk holds the writer up,
// later operations follow without a pause until the schedule is met again.
std::vector<Operation> Phase(PhaseKind kind, const std::string& dir, int count, int perSecond) {
    std::vector<Operation> ops;
    ops.reserve(static_cast<size_t>(count));
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        // The long long constant is needed: at i = 9,999 the product is nearly 10,000,000,000, too
        // large for an int. Divided by 5,000 per second it gives 1,999,800 microseconds, the place
        // of the last change in a phase of two seconds.
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / perSecond));
        const std::string f = dir + "/f" + std::to_string(i), g = dir + "/g" + std::to_string(i);
        const std::string d = dir + "/d" + std::to_string(i);
        bool done = false;
        std::string key;
        switch (kind) {
            case PhaseKind::Create:
                done = MakeFile(f), key = "C " + f;
                break;
            case PhaseKind::Modify:
                // No O_CREAT, so a name that the create phase did not leave makes this fail;
                // creating it here would mix a create into the figures for modify. The one byte
                // written is what causes the event.
                done = MakeFile(f, "x", O_WRONLY | O_APPEND), key = "M " + f;
                break;
            case PhaseKind::Rename:
                done = rename(f.c_str(), g.c_str()) == 0, key = "R " + g;
                break;
            case PhaseKind::Delete:
                done = unlink(g.c_str()) == 0, key = "D " + g;
                break;
            case PhaseKind::Mkdir:
                done = mkdir(d.c_str(), 0755) == 0, key = "C " + d;
                break;
            case PhaseKind::Rmdir:
                done = rmdir(d.c_str()) == 0, key = "D " + d;
                break;
        }
        if (!done) break;
        ops.push_back({key, NowNs()});
    }
    return ops;
}

// The directories of the mixed workload exist before the watchers start:
// inotifywait learns of a new directory only from its creation, and loses
// what happens in it before it has added its watch, which no other watcher
// does. Only changes that every watcher can see are counted.
void MixedDirectories(const std::string& dir, int rounds) {
    mkdir(dir.c_str(), 0755);
    for (int i = 0; i < rounds; ++i) mkdir((dir + "/d" + std::to_string(i)).c_str(), 0755);
}

// Each round gives seven keys, and no two are equal, which the count relies on since Arrivals
// keeps one entry per key: the two modifies differ because the second falls on the renamed file.
std::vector<Operation> Mixed(const std::string& dir, int rounds) {
    std::vector<Operation> ops;
    auto done = [&](const std::string& key) { ops.push_back({key, NowNs()}); };
    for (int i = 0; i < rounds; ++i) {
        std::string d = dir + "/d" + std::to_string(i);
        if (!MakeFile(d + "/f", "data\n")) break;
        // One call opened, wrote and closed the file, so create and modify are both stamped after
        // all three. The latency of the create is thus counted from a little later than the create
        // itself.
        done("C " + d + "/f");
        done("M " + d + "/f");
        rename((d + "/f").c_str(), (d + "/g").c_str());
        done("R " + d + "/g");
        MakeFile(d + "/g", "more\n", O_WRONLY | O_APPEND);
        done("M " + d + "/g");
        unlink((d + "/g").c_str());
        done("D " + d + "/g");
        mkdir((d + "/s").c_str(), 0755);
        done("C " + d + "/s");
        rmdir((d + "/s").c_str());
        done("D " + d + "/s");
    }
    return ops;
}

// ---- figures ------------------------------------------------------------------

struct Figures {
    uint64_t expected = 0, received = 0, dropped = 0;
    // Stays false when no operation was matched; Row then prints a dash, where a zero would read
    // as a very fast watcher.
    bool latency = false;
    double p50Us = 0, p99Us = 0;
    double userUs = 0, systemUs = 0, totalUs = 0;  // per expected event
    long peakKiB = 0;
};

// Looks up every operation's key in what the watcher reported. Lines that match no operation, such
// as those of sentinel files, do not count as received, and received cannot exceed expected. The
// CPU used is spread over perEvent, a number the caller gives.
Figures FromArrivals(Arrivals& arrivals, const std::vector<Operation>& ops, const Usage& used, uint64_t perEvent) {
    Figures figures;
    figures.expected = ops.size();
    std::vector<int64_t> latencies;
    for (const Operation& op : ops) {
        int64_t at = 0;
        if (arrivals.Find(op.key, at)) latencies.push_back(at - op.doneAt);
    }
    figures.received = latencies.size();
    figures.dropped = arrivals.DroppedCount();
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        figures.latency = true;
        // Both percentiles are read from the sorted list by position. With 200 latencies the
        // median is entry 100 and p99 entry 198, counted from 0; with a single one both are entry
        // 0.
        figures.p50Us = static_cast<double>(latencies[latencies.size() / 2]) / 1e3;
        figures.p99Us =
            static_cast<double>(latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)]) / 1e3;
    }
    // Seconds become microseconds per event: 0.25 s over 100,000 events is 2.5.
    figures.userUs = used.userSeconds * 1e6 / static_cast<double>(perEvent);
    figures.systemUs = used.systemSeconds * 1e6 / static_cast<double>(perEvent);
    figures.totalUs = used.totalSeconds * 1e6 / static_cast<double>(perEvent);
    figures.peakKiB = used.peakKiB;
    return figures;
}

// For a process whose lines are not compared with the operations. The counts stay 0, so its row is
// printed with counts switched off unless the caller fills them in, as part a does for the floor.
Figures CpuOnly(const Usage& used, uint64_t perEvent) {
    Figures figures;
    figures.userUs = used.userSeconds * 1e6 / static_cast<double>(perEvent);
    figures.systemUs = used.systemSeconds * 1e6 / static_cast<double>(perEvent);
    figures.totalUs = used.totalSeconds * 1e6 / static_cast<double>(perEvent);
    figures.peakKiB = used.peakKiB;
    return figures;
}

// Until every watcher has the last operation's key, or nothing new came for a
// second; at most a minute.
void Drain(std::vector<Arrivals*> all, const std::vector<Operation>& ops) {
    // The highest value stands for "not yet read" and differs from any real count, so the first
    // turn cannot pass as quiet.
    std::vector<uint64_t> last(all.size(), ~0ull);
    auto deadline = Clock::now() + std::chrono::seconds(60);
    int quiet = 0;
    while (quiet < 20 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // With no operations there is no last key to look for, and the end comes from the quiet
        // turns alone.
        bool complete = !ops.empty(), same = true;
        for (size_t i = 0; i < all.size(); ++i) {
            int64_t ignored;
            complete = complete && all[i]->Find(ops.back().key, ignored);
            uint64_t now = all[i]->Lines();
            // Quiet means that no watcher's line count moved in this turn. One busy watcher sets
            // the count back to 0 for all, so that none is evaluated while another still competes
            // for the CPU.
            same = same && now == last[i];
            last[i] = now;
        }
        quiet = same ? quiet + 1 : 0;
        // Having the last key is not enough, as lines may come in another order; two turns without
        // news must follow. The earliest return is after three turns, 150 ms. A watcher that lost
        // the last event is left behind after 20 quiet turns, one second.
        if (complete && quiet >= 2) return;
    }
}

void Header() {
    // The column widths must match those in Row, or the headings and figures drift apart.
    std::printf("\n%-7s %-26s %-12s %8s %8s %6s %7s %9s %9s %7s %7s %7s %8s\n", "fs", "case", "process", "expected",
                "received", "lost", "dropped", "p50 us", "p99 us", "user", "system", "us/evt", "peak KiB");
}

void Row(const char* fs, const std::string& workload, const char* who, const Figures& f, bool counts = true) {
    char latency[2][16] = {"-", "-"};
    if (f.latency) {
        std::snprintf(latency[0], sizeof latency[0], "%.1f", f.p50Us);
        std::snprintf(latency[1], sizeof latency[1], "%.1f", f.p99Us);
    }
    char expected[24] = "-", received[24] = "-", lost[24] = "-", dropped[24] = "-";
    if (counts) {
        std::snprintf(expected, sizeof expected, "%llu", static_cast<unsigned long long>(f.expected));
        std::snprintf(received, sizeof received, "%llu", static_cast<unsigned long long>(f.received));
        // An unsigned subtraction, so received must not be above expected. FromArrivals ensures
        // that for matched lines, and part a caps the floor's own count.
        std::snprintf(lost, sizeof lost, "%llu", static_cast<unsigned long long>(f.expected - f.received));
        std::snprintf(dropped, sizeof dropped, "%llu", static_cast<unsigned long long>(f.dropped));
    }
    char peak[24] = "-";
    if (f.peakKiB > 0) std::snprintf(peak, sizeof peak, "%ld", f.peakKiB);
    std::printf("%-7s %-26s %-12s %8s %8s %6s %7s %9s %9s %7.2f %7.2f %7.2f %8s\n", fs, workload.c_str(), who, expected,
                received, lost, dropped, latency[0], latency[1], f.userUs, f.systemUs, f.totalUs, peak);
    // Each row appears as soon as its part is done, even when the output goes to a file or pipe,
    // and stands before anything a program started later writes to the same output.
    std::fflush(stdout);
}

struct Settings {
    std::string fsgrab;
    std::string decoderBench;
    std::string twoHopFloor;
    int scale = 1;
    std::string only;  // the parts to run; empty: all
    // Looks for one letter anywhere in the text, so "pb" runs p and b, and the mixed part answers
    // to m. Each character counts by itself: the whole word "mixed" also selects e and d.
    bool Runs(char part) const { return only.empty() || only.find(part) != std::string::npos; }
};

// fsgrab's latency bounds that the phases compare, its default first.
struct LatencySetting {
    const char* label;
    std::vector<std::string> arguments;
};
// The position matters: Goals judges entry 0 against its limits and prints the rest for
// comparison, and the grabber's memory at rest is read from the watcher started with entry 0.
const LatencySetting kLatencySettings[] = {
    {"default", {}},
    {"-l 0", {"-l", "0"}},
    {"-l 0.005", {"-l", "0.005"}},
};
// Sizes the arrays of watchers, readings and figures, so a row added to the table is run, measured
// and printed without further changes.
constexpr size_t kSettingCount = sizeof kLatencySettings / sizeof kLatencySettings[0];

// What the goals are checked against, from the tmpfs and ext4 runs.
struct Summary {
    struct PerFs {
        Figures grabberA, fsgrabA, inotifyA, floorA, fsgrabB, inotifyB, twoHopB, grabberSame, grabberOther;
        int lossRuns = 0, unreportedRuns = 0, runs = 0;
        bool foreignRan = false;
        Figures grabberF, fsgrabF;
        long grabberRestKiB = 0, grabberBurstKiB = 0;  // VmHWM after start, after a's burst
        struct Burst {
            uint64_t expected = 0, fsgrab = 0, fsgrabDropped = 0, inotify = 0, inotifyDropped = 0, fsnotify = 0,
                     fsnotifyDropped = 0;
            bool fsnotifyRan = false, inotifyEnded = false, fsnotifyEnded = false;
            long restKiB = 0, stoppedKiB = 0, peakKiB = 0;
            std::string bound;
        } burst;
        // p: per phase, fsgrab and its grabber together at each setting, and inotifywait.
        struct PhaseFigures {
            std::string name;
            Figures fsgrab[kSettingCount];
            Figures inotify, twoHop;
        };
        std::vector<PhaseFigures> phases;
        // CPU of all phases, in seconds (totalUs)
        Figures phaseTotal[kSettingCount], phaseInotifyTotal, phaseTwoHopTotal;
    };
    // A vector of pairs keeps the order in which the filesystems were run, and Goals prints in
    // that order.
    std::vector<std::pair<std::string, PerFs>> filesystems;
};

class Bench {
public:
    Bench(const Settings& settings, const std::string& name, const std::string& top, const std::string& other)
        : settings_(settings), name_(name), top_(top), other_(other) {}

    Summary::PerFs Run() {
        Summary::PerFs out;
        const int creates = 100000 / settings_.scale;

        // p: phases at a steady rate, fsgrab at each latency bound.
        if (settings_.Runs('p')) {
            std::string dir = top_ + "/p";
            mkdir(dir.c_str(), 0755);
            FsgrabWatcher fsgrabs[kSettingCount];
            InotifyWatcher inotify;
            TwoHopFloorWatcher twoHop;
            for (size_t i = 0; i < kSettingCount; ++i)
                if (!fsgrabs[i].Start(settings_.fsgrab, dir, kLatencySettings[i].arguments)) {
                    std::fprintf(stderr, "%s: could not start fsgrab %s\n", name_.c_str(), kLatencySettings[i].label);
                    return out;
                }
            if (!inotify.Start(dir) || !twoHop.Start(settings_.twoHopFloor, dir)) return out;
            out.grabberRestKiB = UsageOf(fsgrabs[0].GrabberPid()).peakKiB;
            const int count = 10000 / settings_.scale;
            for (PhaseKind kind : {PhaseKind::Create, PhaseKind::Modify, PhaseKind::Rename, PhaseKind::Delete,
                                   PhaseKind::Mkdir, PhaseKind::Rmdir}) {
                Usage before[kSettingCount], after[kSettingCount];
                for (size_t i = 0; i < kSettingCount; ++i)
                    before[i] = Both(UsageOf(fsgrabs[i].Pid()), UsageOf(fsgrabs[i].GrabberPid()));
                Usage inotifyBefore = UsageOf(inotify.Pid());
                Usage twoHopBefore = Both(UsageOf(twoHop.Pid()), UsageOf(twoHop.ChildPid()));
                auto ops = Phase(kind, dir, count, 5000);
                std::vector<Arrivals*> all = {&inotify.arrivals, &twoHop.arrivals};
                for (FsgrabWatcher& w : fsgrabs) all.push_back(&w.arrivals);
                Drain(all, ops);
                for (size_t i = 0; i < kSettingCount; ++i)
                    after[i] = Both(UsageOf(fsgrabs[i].Pid()), UsageOf(fsgrabs[i].GrabberPid()));
                Usage inotifyAfter = UsageOf(inotify.Pid());
                Usage twoHopAfter = Both(UsageOf(twoHop.Pid()), UsageOf(twoHop.ChildPid()));
                uint64_t n = ops.size();
                Summary::PerFs::PhaseFigures figures;
                figures.name = PhaseName(kind);
                std::string label = std::string("p ") + PhaseName(kind) + ", 5,000/s";
                for (size_t i = 0; i < kSettingCount; ++i) {
                    figures.fsgrab[i] = FromArrivals(fsgrabs[i].arrivals, ops, Minus(after[i], before[i]), n);
                    out.phaseTotal[i].totalUs += Minus(after[i], before[i]).totalSeconds;
                    std::string who = std::string("fsg ") + kLatencySettings[i].label;
                    Row(name_.c_str(), label, who.c_str(), figures.fsgrab[i]);
                }
                figures.inotify = FromArrivals(inotify.arrivals, ops, Minus(inotifyAfter, inotifyBefore), n);
                out.phaseInotifyTotal.totalUs += Minus(inotifyAfter, inotifyBefore).totalSeconds;
                Row(name_.c_str(), label, "inotifywait", figures.inotify);
                figures.twoHop = FromArrivals(twoHop.arrivals, ops, Minus(twoHopAfter, twoHopBefore), n);
                out.phaseTwoHopTotal.totalUs += Minus(twoHopAfter, twoHopBefore).totalSeconds;
                Row(name_.c_str(), label, "2-hop floor", figures.twoHop);
                out.phases.push_back(figures);
            }
        }
        KivTest::RemoveTree(top_ + "/p");

        // a: one writer at full speed.
        if (settings_.Runs('a')) {
            std::string dir = top_ + "/a";
            mkdir(dir.c_str(), 0755);
            Watchers w;
            if (!Started(w, dir, true)) return out;
            Snapshot before(w);
            auto ops = Creates(dir, creates);
            Drain({&w.fsgrab.arrivals, &w.inotify.arrivals, &w.client.arrivals}, ops);
            Snapshot after(w);
            uint64_t n = ops.size();
            out.grabberA = CpuOnly(Minus(after.grabber, before.grabber), n);
            out.fsgrabA = FromArrivals(w.fsgrab.arrivals, ops, Minus(after.fsgrab, before.fsgrab), n);
            out.inotifyA = FromArrivals(w.inotify.arrivals, ops, Minus(after.inotify, before.inotify), n);
            out.floorA = CpuOnly(Minus(after.floor, before.floor), n);
            uint64_t floorEvents = w.floor.Stop();
            Row(name_.c_str(), "a creates, 1 writer", "grabber", out.grabberA, false);
            Row(name_.c_str(), "a creates, 1 writer", "fsgrab", out.fsgrabA);
            Row(name_.c_str(), "a creates, 1 writer", "client",
                FromArrivals(w.client.arrivals, ops, Minus(after.client, before.client), n));
            Row(name_.c_str(), "a creates, 1 writer", "inotifywait", out.inotifyA);
            out.floorA.expected = n;
            out.floorA.received = std::min<uint64_t>(floorEvents, n);
            Row(name_.c_str(), "a creates, 1 writer", "floor", out.floorA);
            Row(name_.c_str(), "a creates, 1 writer", "floor 1ms",
                CpuOnly(Minus(after.batchedFloor, before.batchedFloor), n), false);
            out.grabberBurstKiB = after.grabber.peakKiB;
        }
        KivTest::RemoveTree(top_ + "/a");
        // b: a trickle.
        if (settings_.Runs('b')) {
            std::string dir = top_ + "/b";
            mkdir(dir.c_str(), 0755);
            Watchers w;
            TwoHopFloorWatcher twoHop;
            if (!Started(w, dir, true) || !twoHop.Start(settings_.twoHopFloor, dir)) return out;
            Snapshot before(w);
            Usage twoHopBefore = Both(UsageOf(twoHop.Pid()), UsageOf(twoHop.ChildPid()));
            auto ops = Trickle(dir, 2000 / settings_.scale, 200);
            Drain({&w.fsgrab.arrivals, &w.inotify.arrivals, &w.client.arrivals, &twoHop.arrivals}, ops);
            Snapshot after(w);
            Usage twoHopAfter = Both(UsageOf(twoHop.Pid()), UsageOf(twoHop.ChildPid()));
            uint64_t n = ops.size();
            out.fsgrabB = FromArrivals(w.fsgrab.arrivals, ops, Minus(after.fsgrab, before.fsgrab), n);
            out.inotifyB = FromArrivals(w.inotify.arrivals, ops, Minus(after.inotify, before.inotify), n);
            Row(name_.c_str(), "b trickle, 200/s", "grabber", CpuOnly(Minus(after.grabber, before.grabber), n), false);
            Row(name_.c_str(), "b trickle, 200/s", "fsgrab", out.fsgrabB);
            Row(name_.c_str(), "b trickle, 200/s", "client",
                FromArrivals(w.client.arrivals, ops, Minus(after.client, before.client), n));
            Row(name_.c_str(), "b trickle, 200/s", "inotifywait", out.inotifyB);
            out.twoHopB = FromArrivals(twoHop.arrivals, ops, Minus(twoHopAfter, twoHopBefore), n);
            Row(name_.c_str(), "b trickle, 200/s", "2-hop floor", out.twoHopB);
        }
        KivTest::RemoveTree(top_ + "/b");
        // c: foreign traffic, on this filesystem and on the other one.
        for (bool same : {true, false}) {
            if (!settings_.Runs('c')) break;
            std::string dir = top_ + "/c" + (same ? "same" : "other");
            mkdir(dir.c_str(), 0755);
            mkdir((dir + "/idle").c_str(), 0755);
            std::string busy = same ? dir + "/busy" : other_ + "/c-from-" + name_;
            Watchers w;
            if (!Started(w, dir + "/idle")) return out;
            Snapshot before(w);
            auto ops = Creates(busy, creates);
            // Nothing is to come; a moment for the watchers to read what was queued.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            Snapshot after(w);
            uint64_t n = ops.size();
            std::string label = same ? "c foreign, same fs" : "c foreign, other fs";
            Figures grabber = CpuOnly(Minus(after.grabber, before.grabber), n);
            (same ? out.grabberSame : out.grabberOther) = grabber;
            out.foreignRan = true;
            Row(name_.c_str(), label, "grabber", grabber, false);
            Row(name_.c_str(), label, "fsgrab", CpuOnly(Minus(after.fsgrab, before.fsgrab), n), false);
            Row(name_.c_str(), label, "inotifywait", CpuOnly(Minus(after.inotify, before.inotify), n), false);
            Row(name_.c_str(), label, "floor", CpuOnly(Minus(after.floor, before.floor), n), false);
            Row(name_.c_str(), label, "floor 1ms", CpuOnly(Minus(after.batchedFloor, before.batchedFloor), n), false);
            w.fsgrab.Stop();
            w.inotify.Stop();
            w.floor.Stop();
            w.batchedFloor.Stop();
            KivTest::RemoveTree(busy);
        }
        // d: four writers, three runs.
        for (int run = 1; run <= 3 && settings_.Runs('d'); ++run) {
            std::string dir = top_ + "/d" + std::to_string(run);
            mkdir(dir.c_str(), 0755);
            for (int p = 0; p < 4; ++p) mkdir((dir + "/p" + std::to_string(p)).c_str(), 0755);
            Watchers w;
            if (!Started(w, dir)) return out;
            Snapshot before(w);
            auto ops = ParallelCreates(dir, creates, 4);
            Drain({&w.fsgrab.arrivals, &w.inotify.arrivals}, ops);
            Snapshot after(w);
            uint64_t n = ops.size();
            Figures fsgrab = FromArrivals(w.fsgrab.arrivals, ops, Minus(after.fsgrab, before.fsgrab), n);
            std::string label = "d 4 writers, run " + std::to_string(run);
            Row(name_.c_str(), label, "grabber", CpuOnly(Minus(after.grabber, before.grabber), n), false);
            Row(name_.c_str(), label, "fsgrab", fsgrab);
            Row(name_.c_str(), label, "inotifywait",
                FromArrivals(w.inotify.arrivals, ops, Minus(after.inotify, before.inotify), n));
            ++out.runs;
            if (fsgrab.received < fsgrab.expected) {
                ++out.lossRuns;
                if (fsgrab.dropped == 0) ++out.unreportedRuns;
            }
            w.fsgrab.Stop();
            w.inotify.Stop();
            w.floor.Stop();
            KivTest::RemoveTree(dir);
        }
        // g: a burst while every watcher is stopped for 10 s.
        if (settings_.Runs('g')) {
            std::string dir = top_ + "/g";
            mkdir(dir.c_str(), 0755);
            const int directories = 500, files = 1000 / settings_.scale;
            for (int d = 0; d < directories; ++d) mkdir((dir + "/d" + std::to_string(d)).c_str(), 0755);
            FsgrabWatcher fsgrab;
            InotifyWatcher inotify;
            FsnotifyWatcher fsnotify;
            const std::string bound = "512M";
            bool started = fsgrab.Start(settings_.fsgrab, dir, {"--backlog", bound}) && inotify.Start(dir);
            bool fsnotifyStarted = started && fsnotify.Start(dir);
            if (!started) {
                std::fprintf(stderr, "%s: could not start the burst's watchers\n", name_.c_str());
                return out;
            }
            const long restKiB = UsageOf(fsgrab.GrabberPid()).peakKiB;
            const auto stoppedAt = Clock::now();
            for (pid_t pid : {fsgrab.Pid(), inotify.Pid(), fsnotifyStarted ? fsnotify.Pid() : -1})
                if (pid > 0) kill(pid, SIGSTOP);
            std::vector<Operation> ops;
            ops.reserve(static_cast<size_t>(2 * directories * files));
            // Made and removed a directory at a time, so that the ext4 image's
            // inodes suffice; the kernel sees the same million changes.
            for (int d = 0; d < directories; ++d) {
                for (int f = 0; f < files; ++f) {
                    std::string path = dir + "/d" + std::to_string(d) + "/f" + std::to_string(f);
                    if (MakeFile(path)) ops.push_back({"C " + path, NowNs()});
                }
                for (int f = 0; f < files; ++f) {
                    std::string path = dir + "/d" + std::to_string(d) + "/f" + std::to_string(f);
                    if (unlink(path.c_str()) == 0) ops.push_back({"D " + path, NowNs()});
                }
            }
            const double writeSeconds = std::chrono::duration<double>(Clock::now() - stoppedAt).count();
            std::this_thread::sleep_until(stoppedAt + std::chrono::seconds(10));
            const long stoppedKiB = UsageOf(fsgrab.GrabberPid()).peakKiB;
            for (pid_t pid : {fsgrab.Pid(), inotify.Pid(), fsnotifyStarted ? fsnotify.Pid() : -1})
                if (pid > 0) kill(pid, SIGCONT);
            std::vector<Arrivals*> all = {&fsgrab.arrivals, &inotify.arrivals};
            if (fsnotifyStarted) all.push_back(&fsnotify.arrivals);
            Drain(all, ops);
            out.burst.inotifyEnded = Ended(inotify.Pid());
            out.burst.fsnotifyEnded = fsnotifyStarted && Ended(fsnotify.Pid());
            const uint64_t n = ops.size();
            auto count = [&](Arrivals& arrivals) {
                uint64_t got = 0;
                int64_t ignored;
                for (const Operation& op : ops) got += arrivals.Find(op.key, ignored) ? 1 : 0;
                return got;
            };
            out.burst.expected = n;
            out.burst.fsgrab = count(fsgrab.arrivals);
            out.burst.fsgrabDropped = fsgrab.arrivals.DroppedCount();
            out.burst.inotify = count(inotify.arrivals);
            out.burst.inotifyDropped = inotify.arrivals.DroppedCount();
            out.burst.fsnotify = fsnotifyStarted ? count(fsnotify.arrivals) : 0;
            out.burst.fsnotifyDropped = fsnotifyStarted ? fsnotify.arrivals.DroppedCount() : 0;
            out.burst.fsnotifyRan = fsnotifyStarted;
            out.burst.restKiB = restKiB;
            out.burst.stoppedKiB = stoppedKiB;
            out.burst.peakKiB = UsageOf(fsgrab.GrabberPid()).peakKiB;
            out.burst.bound = bound;
            std::printf(
                "%-7s g  %llu changes in %.1f s, every watcher stopped 10 s: fsgrab (--backlog %s) %llu received, "
                "%llu dropped lines; inotifywait %llu, %llu; fsnotifywait -S %s%llu, %llu; grabber peak RSS "
                "%ld KiB at rest, %ld KiB while fsgrab was stopped, %ld KiB at the end\n",
                name_.c_str(), static_cast<unsigned long long>(n), writeSeconds, bound.c_str(),
                static_cast<unsigned long long>(out.burst.fsgrab),
                static_cast<unsigned long long>(out.burst.fsgrabDropped),
                static_cast<unsigned long long>(out.burst.inotify),
                static_cast<unsigned long long>(out.burst.inotifyDropped), fsnotifyStarted ? "" : "(did not start) ",
                static_cast<unsigned long long>(out.burst.fsnotify),
                static_cast<unsigned long long>(out.burst.fsnotifyDropped), restKiB, stoppedKiB, out.burst.peakKiB);
            std::fflush(stdout);
        }
        KivTest::RemoveTree(top_ + "/g");

        // The mixed comparison: the same events for every watcher.
        if (settings_.Runs('m')) {
            std::string dir = top_ + "/m";
            const int rounds = 10000 / settings_.scale;
            MixedDirectories(dir, rounds);
            Watchers w;
            if (!Started(w, dir)) return out;
            Snapshot before(w);
            auto ops = Mixed(dir, rounds);
            Drain({&w.fsgrab.arrivals, &w.inotify.arrivals}, ops);
            Snapshot after(w);
            uint64_t n = ops.size();
            Row(name_.c_str(), "mixed, 7 changes a round", "grabber", CpuOnly(Minus(after.grabber, before.grabber), n),
                false);
            Row(name_.c_str(), "mixed, 7 changes a round", "fsgrab",
                FromArrivals(w.fsgrab.arrivals, ops, Minus(after.fsgrab, before.fsgrab), n));
            Row(name_.c_str(), "mixed, 7 changes a round", "inotifywait",
                FromArrivals(w.inotify.arrivals, ops, Minus(after.inotify, before.inotify), n));
            Figures floor = CpuOnly(Minus(after.floor, before.floor), n);
            Row(name_.c_str(), "mixed, 7 changes a round", "floor", floor, false);
        }
        KivTest::RemoveTree(top_ + "/m");
        // f: a million events.
        if (settings_.Runs('f')) {
            std::string dir = top_ + "/f";
            mkdir(dir.c_str(), 0755);
            Watchers w;
            if (!Started(w, dir)) return out;
            Snapshot before(w);
            auto ops = CreatesAndDeletes(dir, 500000 / settings_.scale);
            Drain({&w.fsgrab.arrivals, &w.inotify.arrivals}, ops);
            Snapshot after(w);
            uint64_t n = 1000000 / static_cast<uint64_t>(settings_.scale);
            out.grabberF = CpuOnly(Minus(after.grabber, before.grabber), n);
            out.fsgrabF = CpuOnly(Minus(after.fsgrab, before.fsgrab), n);
            Row(name_.c_str(), "f 1,000,000 events", "grabber", out.grabberF, false);
            Row(name_.c_str(), "f 1,000,000 events", "fsgrab", out.fsgrabF, false);
            Row(name_.c_str(), "f 1,000,000 events", "inotifywait", CpuOnly(Minus(after.inotify, before.inotify), n),
                false);
        }
        return out;
    }

private:
    struct Snapshot {
        // Reads the processes one after another, not at one instant. That does little harm where
        // it is used, before the changes begin and after the watchers had time to settle.
        explicit Snapshot(Watchers& w)
            : grabber(UsageOf(w.fsgrab.GrabberPid())),
              fsgrab(UsageOf(w.fsgrab.Pid())),
              inotify(UsageOf(w.inotify.Pid())),
              floor(UsageOf(w.floor.Pid())),
              batchedFloor(UsageOf(w.batchedFloor.Pid())),
              client(UsageOf(w.client.Pid())) {
            floor.peakKiB = batchedFloor.peakKiB = 0;  // forks of this process: most of their pages are ours
        }
        // Members are initialised in this order, and the constructor's list follows it; keep the
        // two alike when adding one.
        Usage grabber, fsgrab, inotify, floor, batchedFloor, client;
    };

    bool Started(Watchers& w, const std::string& dir, bool withClient = false) {
        if (w.Start(settings_.fsgrab, dir, withClient)) return true;
        std::fprintf(stderr, "%s: could not start every watcher on %s\n", name_.c_str(), dir.c_str());
        return false;
    }

    // A reference, so the settings must outlive the Bench; the names and paths are copies.
    const Settings& settings_;
    std::string name_, top_, other_;
};

// e: the decoder benchmark's lookups, as it prints them.
void WatchLookups(const std::string& program) {
    std::printf("\ne  GetWatchPath, from %s:\n", program.c_str());
    // The benchmark writes to the same output by itself, so the heading has to leave the buffer
    // first or it could appear below the results.
    std::fflush(stdout);
    // The shell returns the status of the last command in the pipe, which is grep's. No line
    // starting with BM_ therefore means a non-zero status and "(not run)", whether the benchmark
    // was missing, failed or matched nothing.
    std::string command = "'" + program +
                          "' --benchmark_filter='GetWatchPath|ListWalk' --benchmark_min_time=0.2 2>/dev/null | "
                          "grep -E '^BM_'";
    if (std::system(command.c_str()) != 0) std::printf("   (not run)\n");
}

const char* Verdict(bool met) {
    return met ? "met" : "NOT met";
}

void Goals(const Summary& summary, const Settings& settings) {
    std::printf("\nGoals (each figure beside what it is compared with, same run):\n");
    for (const auto& [fs, f] : summary.filesystems) {
        double grabberA = f.grabberA.totalUs, fsgrabA = f.fsgrabA.totalUs;
        double inotifyA = f.inotifyA.totalUs, floorA = f.floorA.totalUs;
        // Only the parts that ran are judged.
        if (f.fsgrabA.expected > 0)
            std::printf(
                "%-6s a  grabber %.2f + fsgrab %.2f = %.2f us/event against inotifywait %.2f (floor %.2f): %s; "
                "each <= 6: %s\n",
                fs.c_str(), grabberA, fsgrabA, grabberA + fsgrabA, inotifyA, floorA,
                Verdict(grabberA + fsgrabA <= inotifyA), Verdict(grabberA <= 6 && fsgrabA <= 6));
        if (f.fsgrabB.expected > 0)
            std::printf(
                "%-6s b  a lone event: p50 %.1f us against inotifywait %.1f (within 20: %s); p99 %.1f us "
                "(<= 2000: %s); the 2-hop floor %.1f\n",
                fs.c_str(), f.fsgrabB.p50Us, f.inotifyB.p50Us, Verdict(f.fsgrabB.p50Us <= f.inotifyB.p50Us + 20),
                f.fsgrabB.p99Us, Verdict(f.fsgrabB.p99Us <= 2000), f.twoHopB.p50Us);
        if (!f.phases.empty()) {
            double worstP50 = 0, worstP99 = 0, inotifyP50 = 0, inotifyP99 = 0;
            for (const auto& phase : f.phases) {
                worstP50 = std::max(worstP50, phase.fsgrab[0].p50Us);
                worstP99 = std::max(worstP99, phase.fsgrab[0].p99Us);
                inotifyP50 = std::max(inotifyP50, phase.inotify.p50Us);
                inotifyP99 = std::max(inotifyP99, phase.inotify.p99Us);
            }
            std::printf(
                "%-6s p  5,000/s, worst phase: p50 %.1f us (<= 150: %s), p99 %.1f us (<= 3000: %s); "
                "inotifywait %.1f, %.1f\n",
                fs.c_str(), worstP50, Verdict(worstP50 <= 150), worstP99, Verdict(worstP99 <= 3000), inotifyP50,
                inotifyP99);
            std::printf(
                "%-6s p  CPU of all phases: fsgrab with its grabber %.3f s against inotifywait %.3f s: %s; "
                "the 2-hop floor %.3f s\n",
                fs.c_str(), f.phaseTotal[0].totalUs, f.phaseInotifyTotal.totalUs,
                Verdict(f.phaseTotal[0].totalUs <= f.phaseInotifyTotal.totalUs), f.phaseTwoHopTotal.totalUs);
            std::printf("%-6s p  the latency bounds side by side (worst phase p50 / p99 in us, CPU of all phases):\n",
                        fs.c_str());
            for (size_t i = 0; i < kSettingCount; ++i) {
                double p50 = 0, p99 = 0;
                for (const auto& phase : f.phases) {
                    p50 = std::max(p50, phase.fsgrab[i].p50Us);
                    p99 = std::max(p99, phase.fsgrab[i].p99Us);
                }
                std::printf("%-6s      fsgrab %-9s %8.1f %9.1f %8.3f s\n", fs.c_str(), kLatencySettings[i].label, p50,
                            p99, f.phaseTotal[i].totalUs);
            }
            std::printf("%-6s      inotifywait      %8.1f %9.1f %8.3f s\n", fs.c_str(), inotifyP50, inotifyP99,
                        f.phaseInotifyTotal.totalUs);
            double floorP50 = 0, floorP99 = 0;
            for (const auto& phase : f.phases) {
                floorP50 = std::max(floorP50, phase.twoHop.p50Us);
                floorP99 = std::max(floorP99, phase.twoHop.p99Us);
            }
            std::printf("%-6s      2-hop floor      %8.1f %9.1f %8.3f s\n", fs.c_str(), floorP50, floorP99,
                        f.phaseTwoHopTotal.totalUs);
        }
        if (f.burst.expected > 0)
            std::printf(
                "%-6s g  a burst of %llu while stopped 10 s: fsgrab lost %llu with %llu dropped lines (goal 0), "
                "grabber peak %ld KiB within the bound of %s; inotifywait lost %llu (%llu overflows), "
                "fsnotifywait -S lost %llu (%llu)%s%s\n",
                fs.c_str(), static_cast<unsigned long long>(f.burst.expected),
                static_cast<unsigned long long>(f.burst.expected - f.burst.fsgrab),
                static_cast<unsigned long long>(f.burst.fsgrabDropped), f.burst.peakKiB, f.burst.bound.c_str(),
                static_cast<unsigned long long>(f.burst.expected - f.burst.inotify),
                static_cast<unsigned long long>(f.burst.inotifyDropped),
                static_cast<unsigned long long>(f.burst.expected - f.burst.fsnotify),
                static_cast<unsigned long long>(f.burst.fsnotifyDropped),
                f.burst.inotifyEnded ? "; inotifywait died" : "", f.burst.fsnotifyEnded ? "; fsnotifywait died" : "");
        if (f.grabberRestKiB > 0 || f.grabberBurstKiB > 0)
            std::printf(
                "%-6s    grabber peak RSS %ld KiB at rest (<= 3072: %s), %ld KiB after a's burst (<= 4096: %s)\n",
                fs.c_str(), f.grabberRestKiB, Verdict(f.grabberRestKiB <= 3072), f.grabberBurstKiB,
                Verdict(f.grabberBurstKiB <= 4096));
        double same = f.grabberSame.totalUs;
        double other = f.grabberOther.totalUs;
        if (f.foreignRan)
            std::printf(
                "%-6s c  grabber %.3f us per foreign event on the watched fs (<= 2: %s), %.3f on another (0: %s)\n",
                fs.c_str(), same, Verdict(same <= 2), other, Verdict(other == 0));
        if (f.runs > 0)
            std::printf("%-6s d  %d of %d runs lost events, %d of them without a dropped report: %s\n", fs.c_str(),
                        f.lossRuns, f.runs, f.unreportedRuns, Verdict(f.unreportedRuns == 0));
        if (f.grabberF.peakKiB > 0)
            std::printf("%-6s f  peak RSS grabber %ld KiB, fsgrab %ld KiB (<= 4096 each: %s)\n", fs.c_str(),
                        f.grabberF.peakKiB, f.fsgrabF.peakKiB,
                        Verdict(f.grabberF.peakKiB <= 4096 && f.fsgrabF.peakKiB <= 4096));
    }
    if (settings.Runs('e'))
        std::printf("e  see the decoder benchmark's lines above (goal: <= 1000 ns at 10,000 and 100,000 watches)\n");
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    settings.fsgrab = FSGRAB;
    settings.decoderBench = DECODER_BENCH;
    settings.twoHopFloor = TWO_HOP_FLOOR;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--fsgrab") settings.fsgrab = argv[i + 1];
        if (option == "--decoder-bench") settings.decoderBench = argv[i + 1];
        if (option == "--scale") settings.scale = std::max(1, std::atoi(argv[i + 1]));
        if (option == "--only") settings.only = argv[i + 1];
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "needs root: fanotify filesystem marks and private mounts\n");
        return 2;
    }
    if (std::system("command -v inotifywait >/dev/null 2>&1") != 0 &&
        std::system("apt-get install -y inotify-tools >/dev/null 2>&1 || "
                    "(apt-get update >/dev/null 2>&1 && apt-get install -y inotify-tools >/dev/null 2>&1)") != 0) {
        std::fprintf(stderr, "inotify-tools could not be installed\n");
        return 2;
    }
    std::string error;
    if (!KivTest::EnterPrivateMountNamespace(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    KivTest::PrivateTmpfs tmpfs;
    // Room for 100,000 files that stay: ext4 gives one inode per 16 KiB.
    KivTest::PrivateExt4 ext4(2048);
    if (tmpfs.path.empty() || ext4.path.empty()) {
        std::fprintf(stderr, "no private filesystems: %s\n", ext4.error.c_str());
        return 2;
    }
    std::printf("fsgrab: %s (scale 1/%d)\n", settings.fsgrab.c_str(), settings.scale);
    std::printf(
        "CPU in microseconds per event of each whole process: user and system from clock ticks, the total\n"
        "(us/evt) from the scheduler. Latency from the writer's return to the line read from the watcher.\n"
        "'client' is a second grabber read through the client library without fsgrab (a, b): its latency\n"
        "is the grabber's share, its CPU that grabber's own. 'floor' reads and discards at each wake-up,\n"
        "'floor 1ms' pauses a millisecond after each read that took something, so that reads take batches.\n"
        "'2-hop floor' (p, b) is a child that relays each fanotify record as a line to its parent, which\n"
        "copies it out: the least a child and a parent do per change; its CPU is both processes'.\n");
    Header();
    Summary summary;
    summary.filesystems.push_back({"tmpfs", Bench(settings, "tmpfs", tmpfs.path, ext4.path).Run()});
    summary.filesystems.push_back({"ext4", Bench(settings, "ext4", ext4.path, tmpfs.path).Run()});
    if (settings.Runs('e')) WatchLookups(settings.decoderBench);
    Goals(summary, settings);
    return 0;
}
