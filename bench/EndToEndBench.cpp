// File operation to message received by a parent, for the grabber on the
// fanotify backend and for `inotifywait -m -r` watching the same directory in
// the same run: events per second, loss, latency p50/p99, and each watcher's
// CPU time per event and peak memory.
//
//   kiv_fanotify_end_to_end_bench [creates] [mixed-iterations] [base-dir]
//
// Needs root (fanotify filesystem marks); installs inotify-tools when missing.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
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
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "FSGrabMsg.h"
#include "GrabberClient.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What each watcher reports, reduced to one key per change: "C path",
// "M path", "D path", "R destination".
class Arrivals {
public:
    void Seen(const std::string& key, int64_t at) {
        std::lock_guard<std::mutex> lock(mutex_);
        firstSeen_.emplace(key, at);
        ++messages_;
        last_ = at;
    }
    void Dropped() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++dropped_;
    }
    bool Find(const std::string& key, int64_t& at) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = firstSeen_.find(key);
        if (found == firstSeen_.end()) return false;
        at = found->second;
        return true;
    }
    uint64_t Messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    uint64_t DroppedCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        firstSeen_.clear();
        messages_ = 0;
        dropped_ = 0;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, int64_t> firstSeen_;
    uint64_t messages_ = 0;
    uint64_t dropped_ = 0;
    int64_t last_ = 0;
};

struct Operation {
    std::string key;
    int64_t doneAt;
};

// CPU time (user + system) and peak resident memory of a process, from /proc.
// inotifywait's figures include stdbuf's exec into it, a one-off.
struct ProcessUsage {
    double cpuSeconds = 0;
    long peakKiB = 0;
};

ProcessUsage UsageOf(pid_t pid) {
    ProcessUsage usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int index = 3; fields >> field; ++index) {
            if (index == 14) utime = std::atol(field.c_str());
            if (index == 15) {
                stime = std::atol(field.c_str());
                break;
            }
        }
        usage.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) usage.peakKiB = std::atol(line.c_str() + 6);
    return usage;
}

bool WriteFile(const std::string& path, const char* text, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t length = std::strlen(text);
    bool ok = length == 0 || write(fd, text, length) == static_cast<ssize_t>(length);
    return close(fd) == 0 && ok;
}

// ---- the grabber ------------------------------------------------------------

class GrabberWatcher {
public:
    bool Start(const std::string& dir) {
        if (!client_.Start(REAL_GRABBER)) return false;
        KivFileEvent::PathDescriptor watch;
        watch.path = std::wstring(dir.begin(), dir.end());
        watch.recursive = true;
        watch.cookie = 1;
        if (!client_.AddWatch(watch) || !client_.Wake()) return false;
        for (int turn = 0; turn < 100; ++turn) {
            pollfd entry{client_.OutputFd(), POLLIN, 0};
            if (poll(&entry, 1, 100) != 1) continue;
            for (const std::string& line : client_.ReadOutputLines())
                if (line == "- received msg -- endsleep") {
                    reader_ = std::thread([this] { Read(); });
                    return true;
                }
        }
        return false;
    }
    void Stop() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        client_.Quit();
        client_.Finish();
    }
    pid_t Pid() const { return client_.Pid(); }
    Arrivals arrivals;

private:
    void Read() {
        while (!stop_) {
            FSGrabMsg msg;
            if (client_.WaitForMessage(msg, 50) != KivFileEvent::MessageWait::Message) continue;
            int64_t at = NowNs();
            switch (msg.event) {
                case KivFileEvent::FileCreated:
                case KivFileEvent::DirCreated:
                    arrivals.Seen("C " + msg.path, at);
                    break;
                case KivFileEvent::FileModified:
                    arrivals.Seen("M " + msg.path, at);
                    break;
                case KivFileEvent::FileDeleted:
                case KivFileEvent::DirDeleted:
                    arrivals.Seen("D " + msg.path, at);
                    break;
                case KivFileEvent::FileRenamed:
                case KivFileEvent::DirRenamed:
                    arrivals.Seen("R " + msg.newPath, at);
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

// ---- inotifywait ------------------------------------------------------------

class InotifyWatcher {
public:
    bool Start(const std::string& dir) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            // Line-buffered, so that each event leaves when it is printed.
            execlp("stdbuf", "stdbuf", "-oL", "inotifywait", "-m", "-r", "-q", "-e", "create", "-e", "modify", "-e",
                   "delete", "-e", "move", "--format", "%e %w%f", dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
        // -q hides "Watches established"; a sentinel file shows that it listens.
        std::string sentinel = dir + "/.inotify-ready";
        for (int turn = 0; turn < 200; ++turn) {
            WriteFile(sentinel, "", O_WRONLY | O_CREAT | O_TRUNC);
            pollfd entry{outFd_, POLLIN, 0};
            if (poll(&entry, 1, 50) == 1) {
                char buffer[4096];
                if (read(outFd_, buffer, sizeof buffer) <= 0) return false;
                reader_ = std::thread([this] { Read(); });
                return true;
            }
        }
        return false;
    }
    void Stop() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        close(outFd_);
        close(errFd_);
    }
    // inotifywait runs under stdbuf, which execs it in place: same pid.
    pid_t Pid() const { return pid_; }
    Arrivals arrivals;

private:
    void Read() {
        std::string pending;
        std::vector<char> buffer(1 << 16);
        while (!stop_) {
            pollfd entry{outFd_, POLLIN, 0};
            if (poll(&entry, 1, 50) != 1) continue;
            ssize_t got = read(outFd_, buffer.data(), buffer.size());
            if (got <= 0) return;
            int64_t at = NowNs();
            pending.append(buffer.data(), static_cast<size_t>(got));
            size_t start = 0;
            for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                std::string line = pending.substr(start, end - start);
                size_t space = line.find(' ');
                if (space == std::string::npos) continue;
                std::string events = line.substr(0, space), path = line.substr(space + 1);
                if (events.find("Q_OVERFLOW") != std::string::npos)
                    arrivals.Dropped();
                else if (events.find("MOVED_TO") != std::string::npos)
                    arrivals.Seen("R " + path, at);
                else if (events.find("MOVED_FROM") != std::string::npos)
                    continue;
                else if (events.find("CREATE") != std::string::npos)
                    arrivals.Seen("C " + path, at);
                else if (events.find("MODIFY") != std::string::npos)
                    arrivals.Seen("M " + path, at);
                else if (events.find("DELETE") != std::string::npos)
                    arrivals.Seen("D " + path, at);
            }
            pending.erase(0, start);
        }
    }
    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
};

// ---- workloads --------------------------------------------------------------

std::vector<Operation> Creates(const std::string& dir, int count) {
    std::vector<Operation> ops;
    ops.reserve(static_cast<size_t>(count));
    mkdir(dir.c_str(), 0755);
    for (int i = 0; i < count; ++i) {
        std::string path = dir + "/f" + std::to_string(i);
        if (!WriteFile(path, "", O_WRONLY | O_CREAT | O_EXCL)) break;
        ops.push_back({"C " + path, NowNs()});
    }
    return ops;
}

// The same creates from several processes at once, each in a directory of
// its own, to find out which watcher falls behind first.
std::vector<Operation> ParallelCreates(const std::string& dir, int count, int processes) {
    mkdir(dir.c_str(), 0755);
    int perProcess = count / processes;
    size_t total = static_cast<size_t>(perProcess) * static_cast<size_t>(processes);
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
                size_t index = static_cast<size_t>(p) * static_cast<size_t>(perProcess) + static_cast<size_t>(i);
                doneAt[index] =
                    WriteFile(sub + "/f" + std::to_string(i), "", O_WRONLY | O_CREAT | O_EXCL) ? NowNs() : 0;
            }
            _exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) waitpid(child, nullptr, 0);
    std::vector<Operation> ops;
    for (int p = 0; p < processes; ++p)
        for (int i = 0; i < perProcess; ++i) {
            size_t index = static_cast<size_t>(p) * static_cast<size_t>(perProcess) + static_cast<size_t>(i);
            if (doneAt[index] != 0)
                ops.push_back({"C " + dir + "/p" + std::to_string(p) + "/f" + std::to_string(i), doneAt[index]});
        }
    munmap(shared, total * sizeof(int64_t));
    return ops;
}

// One round: mkdir, create with data, rename, write, delete, nested mkdir
// with a file, then the whole directory removed depth first as rm -rf does.
std::vector<Operation> Mixed(const std::string& dir, int rounds) {
    std::vector<Operation> ops;
    mkdir(dir.c_str(), 0755);
    auto done = [&](const std::string& key) { ops.push_back({key, NowNs()}); };
    for (int i = 0; i < rounds; ++i) {
        std::string d = dir + "/d" + std::to_string(i);
        if (mkdir(d.c_str(), 0755) != 0) break;
        done("C " + d);
        WriteFile(d + "/f", "data\n", O_WRONLY | O_CREAT | O_EXCL);
        done("C " + d + "/f");
        done("M " + d + "/f");
        rename((d + "/f").c_str(), (d + "/g").c_str());
        done("R " + d + "/g");
        WriteFile(d + "/g", "more\n", O_WRONLY | O_APPEND);
        done("M " + d + "/g");
        unlink((d + "/g").c_str());
        done("D " + d + "/g");
        mkdir((d + "/s").c_str(), 0755);
        done("C " + d + "/s");
        WriteFile(d + "/s/x", "", O_WRONLY | O_CREAT | O_EXCL);
        done("C " + d + "/s/x");
        unlink((d + "/s/x").c_str());
        done("D " + d + "/s/x");
        rmdir((d + "/s").c_str());
        done("D " + d + "/s");
        rmdir(d.c_str());
        done("D " + d);
    }
    return ops;
}

struct Figures {
    uint64_t expected = 0, received = 0, dropped = 0;
    double eventsPerSecond = 0, p50Us = 0, p99Us = 0, cpuUsPerEvent = 0;
    long peakKiB = 0;
};

Figures Measure(Arrivals& arrivals, const std::vector<Operation>& ops, int64_t start, ProcessUsage before,
                ProcessUsage after) {
    Figures figures;
    figures.expected = ops.size();
    std::vector<int64_t> latencies;
    int64_t last = start;
    for (const Operation& op : ops) {
        int64_t at = 0;
        if (!arrivals.Find(op.key, at)) continue;
        latencies.push_back(at - op.doneAt);
        last = std::max(last, at);
    }
    figures.received = latencies.size();
    figures.dropped = arrivals.DroppedCount();
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        figures.p50Us = static_cast<double>(latencies[latencies.size() / 2]) / 1e3;
        figures.p99Us =
            static_cast<double>(latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)]) / 1e3;
        figures.eventsPerSecond = static_cast<double>(latencies.size()) / (static_cast<double>(last - start) / 1e9);
        figures.cpuUsPerEvent = (after.cpuSeconds - before.cpuSeconds) * 1e6 / static_cast<double>(latencies.size());
    }
    figures.peakKiB = after.peakKiB;
    return figures;
}

// Waits until both watchers have gone quiet for a while (or everything came).
void Drain(Arrivals& a, Arrivals& b, const std::vector<Operation>& ops) {
    uint64_t lastA = ~0ull, lastB = ~0ull;
    int quiet = 0;
    while (quiet < 20) {  // one second without a new message
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        uint64_t nowA = a.Messages(), nowB = b.Messages();
        int64_t ignored;
        bool complete = !ops.empty() && a.Find(ops.back().key, ignored) && b.Find(ops.back().key, ignored) &&
                        nowA >= ops.size() && nowB >= ops.size();
        quiet = (nowA == lastA && nowB == lastB) ? quiet + 1 : 0;
        if (complete && quiet >= 4) break;
        lastA = nowA;
        lastB = nowB;
    }
}

void Print(const char* workload, const char* who, const Figures& f) {
    std::printf("%-14s %-12s %9llu %9llu %8llu %8llu %12.0f %10.1f %10.1f %12.2f %10ld\n", workload, who,
                static_cast<unsigned long long>(f.expected), static_cast<unsigned long long>(f.received),
                static_cast<unsigned long long>(f.expected - f.received), static_cast<unsigned long long>(f.dropped),
                f.eventsPerSecond, f.p50Us, f.p99Us, f.cpuUsPerEvent, f.peakKiB);
}

void RemoveTree(const std::string& path) {
    std::string command = "rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int creates = argc > 1 ? std::atoi(argv[1]) : 100000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 10000;
    std::string base = argc > 3 ? argv[3] : "/tmp";
    if (geteuid() != 0) {
        std::fprintf(stderr, "needs root: fanotify filesystem marks need CAP_SYS_ADMIN\n");
        return 2;
    }
    if (std::system("command -v inotifywait >/dev/null 2>&1") != 0 &&
        std::system("apt-get install -y inotify-tools >/dev/null 2>&1 || "
                    "(apt-get update >/dev/null 2>&1 && apt-get install -y inotify-tools >/dev/null 2>&1)") != 0) {
        std::fprintf(stderr, "inotify-tools could not be installed\n");
        return 2;
    }
    std::string pattern = base + "/kivfan-bench-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) return 2;
    std::string root = name.data();

    GrabberWatcher grabber;
    InotifyWatcher inotify;
    if (!grabber.Start(root) || !inotify.Start(root)) {
        std::fprintf(stderr, "could not start both watchers\n");
        return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::printf("%-14s %-12s %9s %9s %8s %8s %12s %10s %10s %12s %10s\n", "workload", "watcher", "expected", "received",
                "lost", "dropped", "events/s", "p50 us", "p99 us", "cpu us/evt", "peak KiB");
    struct Workload {
        const char* name;
        std::function<std::vector<Operation>()> run;
    } workloads[] = {
        {"creates", [&] { return Creates(root + "/creates", creates); }},
        {"creates x4", [&] { return ParallelCreates(root + "/parallel", creates, 4); }},
        {"mixed", [&] { return Mixed(root + "/mixed", rounds); }},
    };
    for (const Workload& workload : workloads) {
        grabber.arrivals.Clear();
        inotify.arrivals.Clear();
        ProcessUsage grabberBefore = UsageOf(grabber.Pid()), inotifyBefore = UsageOf(inotify.Pid());
        int64_t start = NowNs();
        std::vector<Operation> ops = workload.run();
        Drain(grabber.arrivals, inotify.arrivals, ops);
        Print(workload.name, "fseventgrabber",
              Measure(grabber.arrivals, ops, start, grabberBefore, UsageOf(grabber.Pid())));
        Print(workload.name, "inotifywait",
              Measure(inotify.arrivals, ops, start, inotifyBefore, UsageOf(inotify.Pid())));
        std::fflush(stdout);
    }
    grabber.Stop();
    inotify.Stop();
    RemoveTree(root);
    return 0;
}
