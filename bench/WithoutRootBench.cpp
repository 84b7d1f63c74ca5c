// fsgrab run by an ordinary user (uid 65534, no capability) beside
// inotifywait -m -r run by the same user, in the same run, on a tree of
// 10,000 directories that the user owns, on a fresh private filesystem of
// each kind: the time from start to watching, the kernel memory the marks
// take (slab caches, from /proc/slabinfo), and the processor time per event
// for 100,000 creates in the watch, and the lines each told of them (a queue
// that overflows tells fewer: inotifywait says nothing of it, fsgrab says
// "events dropped"). fsgrab as root (a filesystem mark) stands beside them.
// Run as root, which makes the filesystems.
//
//   kiv_without_root_bench [DIRECTORIES [CREATES [KIND...]]]   (10000 100000 tmpfs ext4)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FilesystemKinds.h"
#include "NobodysTree.h"
#include "PrivateFilesystems.h"
#include "ScratchFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// Bytes in use in each slab cache, by name.
std::map<std::string, long long> SlabBytes() {
    std::map<std::string, long long> bytes;
    std::ifstream info("/proc/slabinfo");
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string name;
        long long active = 0, total = 0, size = 0;
        if (fields >> name >> active >> total >> size) bytes[name] = active * size;
    }
    return bytes;
}

// What the marks of either kind take: the marks and what ties them to inodes.
const char* const kMarkCaches[] = {"fanotify_mark", "inotify_inode_mark", "fsnotify_inode_mark_connector"};

long long MarkBytesAdded(const std::map<std::string, long long>& before, const std::map<std::string, long long>& after) {
    long long added = 0;
    for (const char* name : kMarkCaches) {
        auto a = after.find(name), b = before.find(name);
        if (a != after.end() && b != before.end()) added += a->second - b->second;
    }
    return added;
}

double LoadAverage() {
    std::ifstream load("/proc/loadavg");
    double one = 0;
    load >> one;
    return one;
}

// Processor time of a process and its children (fsgrab and its grabber), in
// seconds, from the scheduler's count of each thread's time on a processor
// (nanoseconds, where /proc/PID/stat counts ticks of 10 ms), while they run.
double CpuOf(pid_t pid) {
    double own = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(tasks.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
            double nanoseconds = 0;
            if (schedstat >> nanoseconds) own += nanoseconds / 1e9;
        }
        closedir(dir);
    }
    std::ifstream children(tasks + "/" + std::to_string(pid) + "/children");
    for (pid_t child; children >> child;) own += CpuOf(child);
    return own;
}

struct Watcher {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string outText, errText;
    bool dropped = false;  // fsgrab said "events dropped"
    size_t lines = 0;      // on standard output

    bool Start(const std::vector<std::string>& command, bool asNobody) {
        int outPipe[2], errPipe[2];
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
            if (asNobody && !KivTest::BecomeNobody()) _exit(126);
            std::vector<char*> argv;
            for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(outPipe[1]);
        close(errPipe[1]);
        out = outPipe[0];
        err = errPipe[0];
        return pid > 0;
    }
    // Reads both until `text` shows in the one asked for; false past the deadline or at its end.
    bool WaitFor(bool onError, const std::string& text, int seconds) {
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        std::string& where = onError ? errText : outText;
        size_t from = 0;
        while (Clock::now() < deadline) {
            if (where.find(text, from) != std::string::npos) return true;
            from = where.size() > text.size() ? where.size() - text.size() : 0;
            pollfd entries[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
            if (poll(entries, 2, 100) <= 0) continue;
            char chunk[65536];
            for (int i = 0; i < 2; ++i) {
                if (!(entries[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t got = read(entries[i].fd, chunk, sizeof chunk);
                if (got <= 0) return false;
                std::string& into = i == 0 ? outText : errText;
                size_t old = into.size();
                into.append(chunk, static_cast<size_t>(got));
                if (i == 0 && into.find("events dropped\n", old > 16 ? old - 16 : 0) != std::string::npos)
                    dropped = true;
                if (i == 0) lines += static_cast<size_t>(std::count(chunk, chunk + got, '\n'));
                // Only the tail is looked at: the output of 100,000 events need not stay.
                if (into.size() > (1 << 20) && &into != &where) into.erase(0, into.size() - 4096);
                if (&into == &where && into.size() > (1 << 20)) {
                    size_t keep = 4096 + text.size();
                    from -= std::min(from, into.size() - keep);
                    into.erase(0, into.size() - keep);
                }
            }
        }
        return false;
    }
    void Stop() {
        if (pid > 0) {
            kill(pid, SIGINT);
            waitpid(pid, nullptr, 0);
        }
        close(out);
        close(err);
        pid = -1;
    }
};

struct Figures {
    double setupSeconds = -1;
    long long markBytes = 0;
    double perEvent = -1;
    double perLine = -1;  // per line told: a watcher whose queue overflowed tells fewer
    bool dropped = false;  // the kernel's queue overflowed meanwhile
    size_t told = 0;       // lines printed for the creates and markers
    std::string trouble;
};

// One watcher, started on `tree`: the time and mark memory until it says it
// watches, then its processor time per create for `creates` made in `into`.
Figures Measure(const std::vector<std::string>& command, bool asNobody, bool readyOnError, const std::string& ready,
                const std::string& into, int creates, const std::string& createdLine) {
    Figures figures;
    Watcher watcher;
    auto before = SlabBytes();
    auto start = Clock::now();
    if (!watcher.Start(command, asNobody)) {
        figures.trouble = "could not start";
        return figures;
    }
    if (!watcher.WaitFor(readyOnError, ready, 300)) {
        figures.trouble = "never ready: " + watcher.errText.substr(0, 400);
        watcher.Stop();
        return figures;
    }
    figures.setupSeconds = Seconds(Clock::now() - start);
    figures.markBytes = MarkBytesAdded(before, SlabBytes());
    double cpuBefore = CpuOf(watcher.pid);
    size_t linesBefore = watcher.lines;
    auto make = [](const std::string& path) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
        return fd >= 0;
    };
    pid_t writer = fork();
    if (writer == 0) {
        if (!KivTest::BecomeNobody()) _exit(1);
        for (int i = 0; i < creates; ++i)
            if (!make(into + "/f" + std::to_string(i))) _exit(1);
        _exit(0);
    }
    int status = 0;
    waitpid(writer, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        figures.trouble = "the creates failed (filesystem full?)";
        watcher.Stop();
        return figures;
    }
    // A marker after the creates tells that all were read; one lost with a
    // queue that overflowed is made again.
    bool seen = false;
    std::string marker;
    for (int attempt = 0; attempt < 120 && !seen; ++attempt) {
        marker = into + "/zz-end" + std::to_string(attempt);
        make(marker);
        seen = watcher.WaitFor(false, createdLine + marker + "\n", attempt == 0 ? 60 : 5);
    }
    figures.dropped = watcher.dropped;
    figures.told = watcher.lines - linesBefore;
    if (seen) {
        double cpu = CpuOf(watcher.pid) - cpuBefore;
        figures.perEvent = cpu / creates * 1e6;
        figures.perLine = figures.told ? cpu / static_cast<double>(figures.told) * 1e6 : -1;
    }
    else
        figures.trouble = "the last create never came: " + watcher.errText.substr(0, 400);
    watcher.Stop();
    // The creates go, so that the next watcher starts from the same tree.
    for (int i = 0; i < creates; ++i) unlink((into + "/f" + std::to_string(i)).c_str());
    for (int attempt = 0; attempt < 120; ++attempt) unlink((into + "/zz-end" + std::to_string(attempt)).c_str());
    return figures;
}

void Row(const char* who, const Figures& f) {
    if (!f.trouble.empty()) {
        std::printf("  %-34s %s\n", who, f.trouble.c_str());
        return;
    }
    std::printf("  %-34s %9.3f s %12.0f KiB %14.2f us %10zu %11.2f us%s\n", who, f.setupSeconds,
                static_cast<double>(f.markBytes) / 1024, f.perEvent, f.told, f.perLine,
                f.dropped ? "  events dropped" : "");
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (geteuid() != 0) {
        std::puts("needs root: to make private filesystems and give a tree to uid 65534");
        return 1;
    }
    int directories = argc > 1 ? std::atoi(argv[1]) : 10000;
    int creates = argc > 2 ? std::atoi(argv[2]) : 100000;
    std::vector<KivTest::FilesystemKind> kinds;
    for (int i = 3; i < argc; ++i)
        for (KivTest::FilesystemKind kind : KivTest::PrivateFilesystemKinds())
            if (KivTest::FilesystemKindType(kind) == argv[i]) kinds.push_back(kind);
    if (kinds.empty()) kinds = {KivTest::FilesystemKind::Tmpfs, KivTest::FilesystemKind::Ext4};
    std::string why = KivTest::WhyNobodyCannotRun(FSGRAB);
    if (!why.empty()) {
        std::puts(why.c_str());
        return 1;
    }
    std::string error;
    if (!KivTest::EnterPrivateMountNamespace(error)) {
        std::puts(error.c_str());
        return 1;
    }
    std::printf("a tree of %d directories owned by uid 65534, %d creates in one of them; load average %.2f\n",
                directories, creates, LoadAverage());
    std::printf("  %-34s %11s %16s %17s %10s %14s\n", "", "to watching", "mark slab", "CPU per create", "lines told",
                "CPU per line");
    for (KivTest::FilesystemKind kind : kinds) {
        // An ext4 image with inodes for the creates; the other kinds make them as needed.
        std::unique_ptr<KivTest::PrivateExt4> ext4;
        std::unique_ptr<KivTest::TestFilesystem> other;
        std::string top, skipped;
        if (kind == KivTest::FilesystemKind::Ext4) {
            ext4 = std::make_unique<KivTest::PrivateExt4>(1024, "-N 262144");
            top = ext4->path;
            skipped = ext4->error;
        } else {
            other = std::make_unique<KivTest::TestFilesystem>(kind);
            top = other->path;
            skipped = other->error;
        }
        if (top.empty()) {
            std::printf("%s: skipped, %s\n", KivTest::FilesystemKindType(kind).c_str(), skipped.c_str());
            continue;
        }
        const std::string tree = top + "/tree";
        mkdir(tree.c_str(), 0755);
        KivTest::MakeDirectoryTree(tree, directories, 10);
        if (!KivTest::GiveTreeToNobody(tree, error)) {
            std::puts(error.c_str());
            return 1;
        }
        // Once listed, so that every watcher finds the tree in the cache.
        int listed = std::system(("find '" + tree + "' -type d > /dev/null").c_str());
        (void)listed;
        const std::string into = tree + "/d0";
        std::printf("%s (private, fresh), load average %.2f:\n", KivTest::FilesystemKindType(kind).c_str(),
                    LoadAverage());
        Row("fsgrab -r, uid 65534 (dir marks)",
            Measure({FSGRAB, "-r", tree}, true, true, "fsgrab: watching 1 directory\n", into, creates, "created "));
        Row("inotifywait -m -r, uid 65534",
            Measure({"inotifywait", "-m", "-r", "-e", "create,delete,move,modify", "--format", "%w%f", tree}, true,
                    true, "Watches established.", into, creates, ""));
        Row("fsgrab -r, root (filesystem mark)",
            Measure({FSGRAB, "-r", tree}, false, true, "fsgrab: watching 1 directory\n", into, creates, "created "));
    }
    return 0;
}
