// Big trees: what a watch of a million directories costs, and how the stream
// stands a loss there, for this build's fsgrab beside `find -type d` and
// beside an older fsgrab (--old-fsgrab), all in the same run. Each figure is
// printed beside its comparison. Runs in a private mount namespace, on a
// fresh tmpfs and on a loop-mounted ext4 image; each tree is built once and
// used by every run on it.
//
//   walk     start to "watching", beside find -type d over the same tree
//   memory   the grabber's peak resident memory (VmHWM), per directory
//   after    a file made just after "watching": time to its line, p50 and
//            p99 over --tries starts (the older build: over up to 3)
//   cpu      the grabber's CPU in the 2 s after "watching"
//   loss     the grabber stopped, 60,000 creates, continued (fsgrab
//            --backlog 1M, so that they go past the grabber's bound): time
//            to "events dropped", from it to the first new event, lines after
//            it that name no change that was made, the grabber's CPU, and
//            for a file made every 5 ms meanwhile, from its making to its line
//   watches  10,000 watches added one by one, then removed one by one:
//            the grabber's CPU and the time to carry them out
//
//   kiv_big_trees_bench [--fsgrab PATH] [--old-fsgrab PATH] [--dirs N] [--tries N]
//                       [--only tmpfs|ext4|watches]
//
// Needs root (fanotify, mounts, loop devices).

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GrabberClient.h"
#include "PrivateFilesystems.h"
#include "ScratchFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of a whole process (every thread), from schedstat.
double CpuSeconds(pid_t pid) {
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

long PeakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
    return 0;
}

pid_t FirstChild(pid_t pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = -1;
    children >> child;
    return child;
}

bool MakeFile(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    return fd >= 0 && close(fd) == 0;
}

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(std::ceil(share * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

double TimeFind(const std::string& top) {
    auto start = Clock::now();
    std::string command = "find '" + top + "' -type d > /dev/null";
    if (std::system(command.c_str()) != 0) return NAN;
    return Since(start);
}

// fsgrab as a child, its standard output and error read line by line.
class Fsgrab {
public:
    bool Start(const std::string& program, const std::string& dir, const std::vector<std::string>& options = {}) {
        std::vector<std::string> words{program, "-r"};
        words.insert(words.end(), options.begin(), options.end());
        words.push_back(dir);
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(&word[0]);
        argv.push_back(nullptr);
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
        start_ = Clock::now();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
        return pid_ > 0;
    }
    ~Fsgrab() { Stop(); }

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGINT);
            for (int turn = 0; turn < 500 && waitpid(pid_, nullptr, WNOHANG) == 0; ++turn) {
                Drain(10);
            }
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        for (int* fd : {&outFd_, &errFd_})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    }

    // Reads until `accept` takes a line of standard output (or, with
    // `fromErrors`, of standard error); false after `seconds`.
    bool WaitFor(const std::function<bool(const std::string&)>& accept, bool fromErrors, double seconds) {
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            std::vector<std::string>& lines = fromErrors ? errLines_ : outLines_;
            size_t& seen = fromErrors ? errSeen_ : outSeen_;
            for (; seen < lines.size(); ++seen)
                if (accept(lines[seen])) {
                    ++seen;
                    return true;
                }
            if (Clock::now() >= deadline) return false;
            Drain(20);
        }
    }
    // When the last line taken by WaitFor arrived, in seconds since start.
    double ArrivalOfLastTaken(bool fromErrors) const {
        const std::vector<double>& times = fromErrors ? errTimes_ : outTimes_;
        size_t seen = fromErrors ? errSeen_ : outSeen_;
        return seen ? times[seen - 1] : NAN;
    }
    double Now() const { return Since(start_); }
    pid_t Pid() const { return pid_; }
    // The output lines after the last one WaitFor took.
    std::vector<std::string> LinesAfter(size_t from) const {
        return std::vector<std::string>(outLines_.begin() + static_cast<std::ptrdiff_t>(from), outLines_.end());
    }
    // When each line of standard output arrived, in seconds since start.
    double ArrivalOf(size_t line) const { return outTimes_[line]; }
    size_t OutputSeen() const { return outSeen_; }
    void Drain(int milliseconds) {
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        if (poll(fds, 2, milliseconds) <= 0) return;
        ReadInto(fds[0], outFd_, outPending_, outLines_, outTimes_);
        ReadInto(fds[1], errFd_, errPending_, errLines_, errTimes_);
    }

private:
    void ReadInto(const pollfd& entry, int fd, std::string& pending, std::vector<std::string>& lines,
                  std::vector<double>& times) {
        if (!(entry.revents & (POLLIN | POLLHUP)) || fd < 0) return;
        char buffer[1 << 16];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) return;
        double at = Now();
        pending.append(buffer, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(pending.substr(start, end - start));
            times.push_back(at);
        }
        pending.erase(0, start);
    }

    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    Clock::time_point start_;
    std::string outPending_, errPending_;
    std::vector<std::string> outLines_, errLines_;
    std::vector<double> outTimes_, errTimes_;
    size_t outSeen_ = 0, errSeen_ = 0;
};

bool IsWatching(const std::string& line) {
    return line.find("watching ") != std::string::npos;
}

struct StartFigures {
    double watching = NAN;      // s from start
    std::vector<double> after;  // s from "watching" to the probe's line
    long peakKiB = 0;
    double cpuAfter = NAN;  // s of CPU in the 2 s after "watching"
    bool failed = false;
};

// `tries` starts of fsgrab on the tree; each makes one file just after "watching".
StartFigures Starts(const std::string& fsgrab, const std::string& top, int tries, const std::string& label) {
    StartFigures figures;
    std::vector<double> watching;
    for (int attempt = 0; attempt < tries; ++attempt) {
        Fsgrab run;
        if (!run.Start(fsgrab, top) || !run.WaitFor(IsWatching, true, 600)) {
            figures.failed = true;
            return figures;
        }
        double at = run.ArrivalOfLastTaken(true);
        std::string probe = top + "/d0/" + label + "-probe" + std::to_string(attempt);
        MakeFile(probe);
        double made = run.Now();
        (void)made;
        if (!run.WaitFor([&](const std::string& line) { return line == "created " + probe; }, false, 120)) {
            figures.failed = true;
            return figures;
        }
        figures.after.push_back(run.ArrivalOfLastTaken(false) - at);
        watching.push_back(at);
        pid_t grabber = FirstChild(run.Pid());
        if (attempt == 0 && grabber > 0) {
            double before = CpuSeconds(grabber);
            auto until = Clock::now() + std::chrono::seconds(2);
            while (Clock::now() < until) run.Drain(50);
            figures.cpuAfter = CpuSeconds(grabber) - before;
        }
        if (grabber > 0) figures.peakKiB = std::max(figures.peakKiB, PeakKiB(grabber));
        unlink(probe.c_str());
        run.Stop();
    }
    figures.watching = Percentile(watching, 0.5);
    return figures;
}

struct LossFigures {
    double toDropped = NAN;  // s from continuing the grabber to "events dropped"
    double toLive = NAN;     // s from "events dropped" to the first new event
    long wrongAfter = 0;     // lines after the record that name no change made
    long linesAfter = 0;
    double cpu = NAN;         // grabber CPU from continuing to the first new event
    double relearned = 0;     // s from the record until the grabber is idle again
    double relearnCpu = NAN;  // its CPU from continuing until then
    // From the making of each new file reported after the record to its line.
    std::vector<double> delays;
    int made = 0;  // new files made from continuing on
    bool failed = false;
};

LossFigures Loss(const std::string& fsgrab, const std::string& top, const std::string& label, int creates) {
    LossFigures figures;
    std::string burst = top + "/d1/" + label + "-burst";
    std::string live = top + "/d2/" + label + "-live";
    mkdir(burst.c_str(), 0755);
    Fsgrab run;
    // The kernel's queue has no bound of its own: the loss comes from the
    // grabber's, which a small backlog makes 60,000 creates go past.
    if (!run.Start(fsgrab, top, {"--backlog", "1M"}) || !run.WaitFor(IsWatching, true, 600)) {
        figures.failed = true;
        return figures;
    }
    pid_t grabber = FirstChild(run.Pid());
    if (grabber <= 0 || kill(grabber, SIGSTOP) != 0) {
        figures.failed = true;
        return figures;
    }
    for (int i = 0; i < creates; ++i) MakeFile(burst + "/f" + std::to_string(i));
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::vector<double> madeAt(1 << 20);
    double cpuBefore = CpuSeconds(grabber);
    double continued = run.Now();
    kill(grabber, SIGCONT);
    // New changes all the while: one file every 5 ms.
    std::thread writer([&] {
        for (int i = 0; !stop && i < static_cast<int>(madeAt.size()); ++i) {
            madeAt[static_cast<size_t>(i)] = run.Now();
            MakeFile(live + std::to_string(i));
            made = i + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    bool dropped = run.WaitFor([](const std::string& line) { return line == "events dropped"; }, false, 600);
    if (dropped) {
        figures.toDropped = run.ArrivalOfLastTaken(false) - continued;
        size_t after = run.OutputSeen();
        double droppedAt = run.ArrivalOfLastTaken(false);
        if (run.WaitFor(
                [&](const std::string& line) { return line.compare(0, 8 + live.size(), "created " + live) == 0; },
                false, 600)) {
            figures.toLive = run.ArrivalOfLastTaken(false) - droppedAt;
            figures.cpu = CpuSeconds(grabber) - cpuBefore;
        }
        // Until the grabber is idle again (the tree learned anew), then a
        // while longer; then every line after the record is judged.
        double idleCpu = CpuSeconds(grabber);
        for (int quiet = 0; quiet < 3 && run.Now() - droppedAt < 300;) {
            auto until = Clock::now() + std::chrono::milliseconds(200);
            while (Clock::now() < until) run.Drain(20);
            double cpu = CpuSeconds(grabber);
            quiet = cpu - idleCpu < 0.02 ? quiet + 1 : 0;
            if (quiet == 0) figures.relearned = run.Now() - droppedAt;
            idleCpu = cpu;
        }
        figures.relearnCpu = idleCpu - cpuBefore;
        auto until = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < until) run.Drain(50);
        stop = true;
        writer.join();
        figures.made = made;
        auto settle = Clock::now() + std::chrono::milliseconds(500);
        while (Clock::now() < settle) run.Drain(50);
        size_t index = after;
        for (const std::string& line : run.LinesAfter(after)) {
            double arrived = run.ArrivalOf(index++);
            ++figures.linesAfter;
            bool right = false;
            if (line.compare(0, 8 + live.size(), "created " + live) == 0) {
                int number = std::atoi(line.c_str() + 8 + live.size());
                right = number >= 0 && number < made;
                if (right) figures.delays.push_back(arrived - madeAt[static_cast<size_t>(number)]);
            } else if (line.compare(0, 8 + burst.size() + 2, "created " + burst + "/f") == 0) {
                int number = std::atoi(line.c_str() + 8 + burst.size() + 2);
                right = number >= 0 && number < creates;
            } else if (line == "events dropped") {
                right = true;
            }
            if (!right) {
                if (figures.wrongAfter < 5) std::printf("    wrong after the record: %s\n", line.c_str());
                ++figures.wrongAfter;
            }
        }
    } else {
        stop = true;
        writer.join();
        figures.failed = true;
    }
    run.Stop();
    KivTest::RemoveTree(burst);
    for (int i = 0; i < made; ++i) unlink((live + std::to_string(i)).c_str());
    return figures;
}

std::string Grabber(const std::string& fsgrab) {
    return fsgrab.substr(0, fsgrab.rfind('/') + 1) + "fseventgrabber";
}

struct WatchFigures {
    double addCpu = NAN, addSeconds = NAN, removeCpu = NAN, removeSeconds = NAN;
};

// Sends `count` control messages of one kind and waits until the grabber
// has said it received each.
bool Carry(KivFileEvent::GrabberClient& client, const std::vector<std::string>& dirs, bool add) {
    const std::string said = add ? "- received msg -- adddir" : "- received msg -- removedir";
    size_t heard = 0;
    auto hear = [&](int milliseconds) {
        pollfd entry{client.OutputFd(), POLLIN, 0};
        while (poll(&entry, 1, milliseconds) == 1) {
            for (const std::string& line : client.ReadOutputLines()) heard += line == said ? 1 : 0;
            milliseconds = 0;
        }
    };
    for (const std::string& dir : dirs) {
        if (!(add ? client.AddWatch(dir, false) : client.RemoveWatch(dir, false))) return false;
        hear(0);
    }
    auto deadline = Clock::now() + std::chrono::seconds(600);
    while (heard < dirs.size() && Clock::now() < deadline) hear(100);
    return heard == dirs.size();
}

WatchFigures Watches(const std::string& grabber, const std::vector<std::string>& dirs) {
    WatchFigures figures;
    KivFileEvent::GrabberClient client;
    if (!client.Start(grabber)) return figures;
    double before = CpuSeconds(client.Pid());
    auto start = Clock::now();
    if (!Carry(client, dirs, true)) return figures;
    figures.addSeconds = Since(start);
    double added = CpuSeconds(client.Pid());
    figures.addCpu = added - before;
    start = Clock::now();
    if (!Carry(client, dirs, false)) return figures;
    figures.removeSeconds = Since(start);
    figures.removeCpu = CpuSeconds(client.Pid()) - added;
    return figures;
}

void PrintWatches(const std::string& label, const WatchFigures& figures) {
    std::printf("  %-8s adding: %.2f s CPU, %.2f s   removing: %.2f s CPU, %.2f s\n", label.c_str(), figures.addCpu,
                figures.addSeconds, figures.removeCpu, figures.removeSeconds);
}

void TreeSection(const std::string& kind, const std::string& top, long dirs, const std::string& fsgrab,
                 const std::string& oldFsgrab, int tries) {
    std::printf("\n== %s, %ld directories\n", kind.c_str(), dirs);
    auto built = Clock::now();
    KivTest::MakeDirectoryTree(top, dirs, std::max(2L, std::lround(std::sqrt(static_cast<double>(dirs)))));
    std::printf("  (tree built in %.1f s)\n", Since(built));
    TimeFind(top);  // the first run warms the caches for every later one
    double find = TimeFind(top);
    struct Build {
        std::string label, program;
        int tries;
    };
    std::vector<Build> builds{{"this", fsgrab, tries}};
    if (!oldFsgrab.empty()) builds.push_back({"older", oldFsgrab, std::min(tries, 3)});
    for (const Build& build : builds) {
        StartFigures figures = Starts(build.program, top, build.tries, build.label);
        if (figures.failed) {
            std::printf("  %-6s failed to start or to report its probe\n", build.label.c_str());
            continue;
        }
        std::printf("  %-6s start to \"watching\" %.2f s (find -type d: %.2f s, %.2fx)\n", build.label.c_str(),
                    figures.watching, find, figures.watching / find);
        std::printf("  %-6s grabber peak memory %.1f MB, %.0f bytes per directory\n", build.label.c_str(),
                    static_cast<double>(figures.peakKiB) / 1024,
                    static_cast<double>(figures.peakKiB) * 1024 / static_cast<double>(dirs));
        std::printf("  %-6s a file made just after \"watching\": p50 %.1f ms, p99 %.1f ms over %zu tries\n",
                    build.label.c_str(), Percentile(figures.after, 0.5) * 1e3, Percentile(figures.after, 0.99) * 1e3,
                    figures.after.size());
        std::printf("  %-6s grabber CPU in the 2 s after \"watching\": %.2f s\n", build.label.c_str(),
                    figures.cpuAfter);
    }
    for (const Build& build : builds) {
        LossFigures loss = Loss(build.program, top, build.label, 60000);
        if (loss.failed) {
            std::printf("  %-6s loss: no \"events dropped\" line\n", build.label.c_str());
            continue;
        }
        std::printf(
            "  %-6s loss (stopped, 60,000 creates, continued): \"events dropped\" after %.2f s, first new "
            "event %.3f s after it, grabber CPU %.2f s; idle again %.1f s after it, CPU %.2f s; %ld of %ld lines "
            "after it wrong\n",
            build.label.c_str(), loss.toDropped, loss.toLive, loss.cpu, loss.relearned, loss.relearnCpu,
            loss.wrongAfter, loss.linesAfter);
        std::printf(
            "  %-6s   a file made every 5 ms meanwhile, from its making to its line: p50 %.1f ms, p99 %.1f ms, "
            "longest %.1f ms; %zu of the %d made reported after the record\n",
            build.label.c_str(), Percentile(loss.delays, 0.5) * 1e3, Percentile(loss.delays, 0.99) * 1e3,
            loss.delays.empty() ? NAN : *std::max_element(loss.delays.begin(), loss.delays.end()) * 1e3,
            loss.delays.size(), loss.made);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string fsgrab = FSGRAB, oldFsgrab, only;
    long dirs = 1000000;
    int tries = 20;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--old-fsgrab" && i + 1 < argc) {
            oldFsgrab = argv[++i];
        } else if (arg == "--fsgrab" && i + 1 < argc) {
            fsgrab = argv[++i];
        } else if (arg == "--dirs" && i + 1 < argc) {
            dirs = std::atol(argv[++i]);
        } else if (arg == "--tries" && i + 1 < argc) {
            tries = std::atoi(argv[++i]);
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--fsgrab PATH] [--old-fsgrab PATH] [--dirs N] [--tries N] [--only tmpfs|ext4|watches]\n",
                argv[0]);
            return 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (geteuid() != 0) {
        std::fprintf(stderr, "needs root: fanotify filesystem marks, mounts and loop devices\n");
        return 1;
    }
    std::string error;
    if (!KivTest::EnterPrivateMountNamespace(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("this build: %s\nolder build: %s\n", fsgrab.c_str(),
                oldFsgrab.empty() ? "(none: give --old-fsgrab)" : oldFsgrab.c_str());

    if (only.empty() || only == "watches") {
        std::printf("\n== 10,000 non-recursive watches, added one by one, then removed one by one (tmpfs)\n");
        KivTest::PrivateTmpfs tmpfs("/tmp", "size=64m,nr_inodes=100k");
        // Paths as deep as a project's, so that they share a long beginning.
        std::string base = tmpfs.path;
        for (const char* level : {"/home", "/someone", "/projects", "/a-checkout-of-something", "/src"}) {
            base += level;
            mkdir(base.c_str(), 0755);
        }
        std::vector<std::string> watched;
        for (int i = 0; i < 10000; ++i) {
            watched.push_back(base + "/module" + std::to_string(i));
            mkdir(watched.back().c_str(), 0755);
        }
        PrintWatches("this", Watches(Grabber(fsgrab), watched));
        if (!oldFsgrab.empty()) PrintWatches("older", Watches(Grabber(oldFsgrab), watched));
    }
    if (only.empty() || only == "tmpfs") {
        std::string size =
            "size=" + std::to_string(dirs / 1000 * 4 + 256) + "m,nr_inodes=" + std::to_string(dirs + dirs / 2 + 200000);
        KivTest::PrivateTmpfs tmpfs("/tmp", size);
        if (tmpfs.path.empty())
            std::printf("\n== tmpfs: could not mount\n");
        else
            TreeSection("tmpfs", tmpfs.path, dirs, fsgrab, oldFsgrab, tries);
    }
    if (only.empty() || only == "ext4") {
        // 1 KiB blocks and enough inodes: a directory costs one block.
        size_t megabytes = static_cast<size_t>(dirs / 1000 * 2 + 512);
        KivTest::PrivateExt4 ext4(megabytes, "-b 1024 -N " + std::to_string(dirs + dirs / 2 + 200000));
        if (ext4.path.empty())
            std::printf("\n== ext4: %s\n", ext4.error.c_str());
        else
            TreeSection("ext4", ext4.path, dirs, fsgrab, oldFsgrab, tries);
    }
    return 0;
}
