// The two ways the Linux device hears a filesystem, side by side on one
// private ext4 image, each beside inotifywait -m -r in the same run: the
// processor time per watched event, the processor time per event elsewhere
// on the same filesystem, and the time and kernel memory to add a watch of
// many directories (beside a filesystem mark's, for the mark caches). As root.
//
//   kiv_fanotify_marks_bench [CREATES] [DIRECTORIES...]   (100000; 10000 100000)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "KernelEventDevice.h"
#include "PrivateFilesystems.h"
#include "ScratchFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Kernel memory that cannot be reclaimed, from /proc/meminfo, in KiB: the
// marks themselves. (The directories they pin stay cached too, in the
// reclaimable part.) Other processes move it as well: a rough figure.
long UnreclaimableSlabKilobytes() {
    std::ifstream info("/proc/meminfo");
    for (std::string line; std::getline(info, line);)
        if (line.compare(0, 11, "SUnreclaim:") == 0) return std::strtol(line.c_str() + 11, nullptr, 10);
    return 0;
}

// The bytes the kernel's mark caches hold, from /proc/slabinfo: fanotify's
// and inotify's marks and the connectors that hang them on an inode or a
// filesystem. Machine-wide (others' watchers move them too), so each figure
// goes beside the count of marks the watcher itself holds.
long MarkSlabBytes() {
    static const char* const kCaches[] = {"fanotify_mark", "inotify_inode_mark", "fsnotify_inode_mark_connector",
                                          "fsnotify_mark_connector"};
    std::ifstream info("/proc/slabinfo");
    long bytes = 0;
    for (std::string line; std::getline(info, line);) {
        char name[64] = {};
        long active = 0, total = 0, size = 0;
        if (std::sscanf(line.c_str(), "%63s %ld %ld %ld", name, &active, &total, &size) != 4) continue;
        for (const char* cache : kCaches)
            if (std::strcmp(name, cache) == 0) bytes += active * size;
    }
    return bytes;
}

// The marks a process's fanotify groups and inotify instances hold, from
// their fdinfo: one line per mark.
long MarksHeldBy(pid_t pid) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fdinfo";
    long marks = 0;
    DIR* dir = opendir(fds.c_str());
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream info(fds + "/" + entry->d_name);
        for (std::string line; std::getline(info, line);)
            if ((line.compare(0, 9, "fanotify ") == 0 && line.compare(0, 15, "fanotify flags:") != 0) ||
                line.compare(0, 11, "inotify wd:") == 0)
                ++marks;
    }
    closedir(dir);
    return marks;
}

void Creates(const std::string& dir, int count, const std::string& prefix) {
    for (int i = 0; i < count; ++i) {
        int fd = open((dir + "/" + prefix + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
}

pid_t InChild(const std::function<void()>& body) {
    pid_t child = fork();
    if (child == 0) {
        body();
        _exit(0);
    }
    return child;
}

class Device {
public:
    // `marks`: what KIVFILEEVENT_MARKS says to the device.
    bool Start(const char* marks) {
        setenv("KIVFILEEVENT_MARKS", marks, 1);
        int device = KivFileEvent::OpenEventDevice();
        if (device < 0) return false;
        int8_t events[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        KivFileEvent::EventDeviceCloneRequest request{events, 9, 1024, &fd};
        bool cloned = clone.Clone(device, request);
        close(device);
        unsetenv("KIVFILEEVENT_MARKS");
        buffer.resize(2 << 20);
        return cloned;
    }
    bool ReadUntil(const std::string& marker) {
        auto deadline = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 100) != 1) continue;
            ssize_t got = clone.Read(buffer.data(), buffer.size());
            if (got > 0 && memmem(buffer.data(), static_cast<size_t>(got), marker.data(), marker.size())) return true;
        }
        return false;
    }
    KivFileEvent::EventDeviceClone clone;
    int fd = -1;
    std::vector<char> buffer;
};

// The device's processor time per create made in `churn`, while `watched` is
// watched; microseconds, or -1 when the marker never came.
double DevicePerEvent(const char* marks, const std::string& watched, const std::string& churn, int creates,
                      const std::string& marker) {
    Device device;
    if (!device.Start(marks)) return -1;
    device.clone.AddWatchedDirectory(watched, true);
    double before = CpuSeconds(RUSAGE_SELF);
    pid_t child = InChild([&] {
        Creates(churn, creates, marker + "-");
        Creates(watched, 1, marker);
    });
    bool seen = device.ReadUntil(marker + "0");
    double cpu = CpuSeconds(RUSAGE_SELF) - before;
    waitpid(child, nullptr, 0);
    return seen ? cpu / creates * 1e6 : -1;
}

// inotifywait -m -r on `watched`, its output read line by line: how long it
// took to set up, and its processor time per create made in `churn`.
struct InotifyFigures {
    double setupSeconds = -1;
    double perEvent = -1;
    long kernelKilobytes = 0;  // unreclaimable kernel memory it added, once set up
    long marks = -1;           // the watches it holds, once set up
    long markSlabBytes = 0;    // what the mark caches grew by meanwhile
};

InotifyFigures InotifywaitPerEvent(const std::string& watched, const std::string& churn, int creates,
                                   const std::string& marker) {
    InotifyFigures figures;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return figures;
    long slabBefore = UnreclaimableSlabKilobytes();
    long markSlabBefore = MarkSlabBytes();
    auto start = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execlp("inotifywait", "inotifywait", "-m", "-r", "-q", "--format", "%f", watched.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    // -q leaves out "Watches established": a file made in the watch tells it is ready.
    std::string buffered;
    auto waitFor = [&](const std::string& name, int milliseconds) {
        char chunk[65536];
        auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        while (Clock::now() < deadline) {
            size_t at = buffered.find(name + "\n");
            if (at != std::string::npos) {
                buffered.erase(0, at + name.size() + 1);
                return true;
            }
            if (buffered.size() > (1 << 20)) buffered.erase(0, buffered.size() - 4096);
            pollfd entry{out[0], POLLIN, 0};
            if (poll(&entry, 1, 100) != 1) continue;
            ssize_t got = read(out[0], chunk, sizeof chunk);
            if (got <= 0) return false;
            buffered.append(chunk, static_cast<size_t>(got));
        }
        return false;
    };
    bool ready = false;
    for (int attempt = 0; attempt < 3000 && !ready; ++attempt) {
        std::string probe = marker + "ready" + std::to_string(attempt);
        Creates(watched, 1, probe);
        ready = waitFor(probe + "0", 200);
    }
    figures.setupSeconds = ready ? Seconds(Clock::now() - start) : -1;
    figures.kernelKilobytes = UnreclaimableSlabKilobytes() - slabBefore;
    figures.markSlabBytes = MarkSlabBytes() - markSlabBefore;
    figures.marks = MarksHeldBy(child);
    // Its processor time so far, from /proc: it is still running.
    auto cpuOf = [&] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        std::vector<std::string> fields;
        size_t at = close + 2;
        while (at < text.size()) {
            size_t space = text.find(' ', at);
            fields.push_back(text.substr(at, space - at));
            if (space == std::string::npos) break;
            at = space + 1;
        }
        double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
        return fields.size() > 12 ? (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks : 0.0;
    };
    if (ready) {
        double cpuBefore = cpuOf();
        pid_t writer = InChild([&] {
            Creates(churn, creates, marker + "-");
            Creates(watched, 1, marker + "end");
        });
        bool seen = waitFor(marker + "end0", 300000);
        waitpid(writer, nullptr, 0);
        if (seen) figures.perEvent = (cpuOf() - cpuBefore) / creates * 1e6;
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    close(out[0]);
    close(err[0]);
    return figures;
}

void Clear(const std::string& dir) {
    KivTest::RemoveTree(dir);
    mkdir(dir.c_str(), 0755);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (geteuid() != 0) {
        std::puts("needs root: fanotify marks and a private ext4 image");
        return 1;
    }
    int creates = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::vector<int> trees;
    for (int i = 2; i < argc; ++i) trees.push_back(std::atoi(argv[i]));
    if (trees.empty()) trees = {10000, 100000};
    std::string error;
    if (!KivTest::EnterPrivateMountNamespace(error)) {
        std::puts(error.c_str());
        return 1;
    }
    // Room for the largest tree and the creates: ext4 gives an inode per 16 KiB.
    KivTest::PrivateExt4 ext4(4096);
    if (ext4.path.empty()) {
        std::printf("no ext4 image: %s\n", ext4.error.c_str());
        return 1;
    }
    const std::string watched = ext4.path + "/watched", busy = ext4.path + "/busy";
    mkdir(watched.c_str(), 0755);
    mkdir(busy.c_str(), 0755);

    std::printf("%d creates on a private ext4 image; processor time per event, microseconds\n", creates);
    std::printf("%-34s %12s %14s\n", "", "in the watch", "beside it");
    for (const char* marks : {"filesystem", "directories"}) {
        double watchedCost = DevicePerEvent(marks, watched, watched, creates, std::string("w") + marks);
        Clear(watched);
        double foreignCost = DevicePerEvent(marks, watched, busy, creates, std::string("f") + marks);
        Clear(busy);
        InotifyFigures inWatch = InotifywaitPerEvent(watched, watched, creates, std::string("iw") + marks);
        Clear(watched);
        InotifyFigures beside = InotifywaitPerEvent(watched, busy, creates, std::string("if") + marks);
        Clear(busy);
        std::printf("%-34s %12.2f %14.3f\n", (std::string("grabber's device, ") + marks + " marks").c_str(),
                    watchedCost, foreignCost);
        std::printf("%-34s %12.2f %14.3f\n", "inotifywait -m -r, same run", inWatch.perEvent, beside.perEvent);
    }

    std::printf("\nadding a recursive watch of a tree (fanout 10) under directory marks, beside inotifywait -m -r\n");
    std::printf("and the filesystem mark; kernel memory of the marks: the mark caches in /proc/slabinfo\n");
    for (int count : trees) {
        const std::string top = ext4.path + "/tree";
        mkdir(top.c_str(), 0755);
        KivTest::MakeDirectoryTree(top, count, 10);
        // Once listed, so that both find the tree in the cache.
        int listed = std::system(("find '" + top + "' -type d > /dev/null").c_str());
        (void)listed;
        struct Watch {
            double seconds = -1;
            long kernel = 0, marks = -1, markSlab = 0;
        } kinds[2];
        const char* const names[2] = {"directories", "filesystem"};
        for (int kind = 0; kind < 2; ++kind) {
            Device device;
            if (!device.Start(names[kind])) return 1;
            long slabBefore = UnreclaimableSlabKilobytes(), markSlabBefore = MarkSlabBytes();
            long marksBefore = MarksHeldBy(getpid());
            auto start = Clock::now();
            device.clone.AddWatchedDirectory(top, true);
            kinds[kind].seconds = Seconds(Clock::now() - start);
            kinds[kind].kernel = UnreclaimableSlabKilobytes() - slabBefore;
            kinds[kind].markSlab = MarkSlabBytes() - markSlabBefore;
            kinds[kind].marks = MarksHeldBy(getpid()) - marksBefore;
        }
        InotifyFigures inotify = InotifywaitPerEvent(top, top, 1, "setup");
        auto each = [count](long bytes) { return static_cast<double>(bytes) / count; };
        auto kib = [](long bytes) { return static_cast<double>(bytes) / 1024.0; };
        std::printf(
            "%7d directories: device %.3f s (%.2f us each), unreclaimable kernel memory %+ld KiB (%.0f bytes each);"
            " inotifywait %.3f s, %+ld KiB\n",
            count, kinds[0].seconds, kinds[0].seconds / count * 1e6, kinds[0].kernel, each(kinds[0].kernel * 1024),
            inotify.setupSeconds, inotify.kernelKilobytes);
        std::printf("%7s mark caches: directory marks %ld marks, %+.0f KiB (%.0f bytes per directory); filesystem mark"
                    " %ld marks, %+.1f KiB; inotifywait -r %ld watches, %+.0f KiB (%.0f bytes per directory)\n",
                    "", kinds[0].marks, kib(kinds[0].markSlab), each(kinds[0].markSlab), kinds[1].marks,
                    kib(kinds[1].markSlab), inotify.marks, kib(inotify.markSlabBytes), each(inotify.markSlabBytes));
        KivTest::RemoveTree(top);
    }
    return 0;
}
