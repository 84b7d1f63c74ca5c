// What a watch costs the Linux device: the walk and the memory of a large
// watched tree, and the processor time of events outside every watch, beside
// find(1) and a bare fanotify reader in the same run. As root, on private
// tmpfs mounts, so that the machine's other traffic is not counted.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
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
#include "UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// User plus system time of this process so far.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long ResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

void Empty(const std::string& dir) {
    KivTest::RemoveTree(dir);
    mkdir(dir.c_str(), 0755);
}

pid_t InChild(const std::function<void()>& body) {
    pid_t child = fork();
    if (child == 0) {
        body();
        _exit(0);
    }
    return child;
}

void Churn(const std::string& dir, int files) {
    for (int i = 0; i < files; ++i) {
        std::string path = dir + "/f" + std::to_string(i);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
}

class Device {
public:
    bool Start(bool unlimitedQueue = false) {
        int device = KivFileEvent::OpenEventDevice();
        if (device < 0) return false;
        int8_t events[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        KivFileEvent::EventDeviceCloneRequest request{events, 9, 1024, &fd};
        request.unlimitedQueue = unlimitedQueue;
        bool cloned = clone.Clone(device, request);
        close(device);
        buffer.resize(2 << 20);
        return cloned;
    }
    // Reads until a record whose path contains `marker` comes; false after 60 s.
    bool ReadUntil(const std::string& marker) {
        auto deadline = Clock::now() + std::chrono::seconds(60);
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

// A reader that reads and throws away, for the floor: the kernel's share.
double BareReaderCpuPerEvent(const std::string& markOn, const std::string& churnDir, int files) {
    KivCore::UniqueFd group(fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_REPORT_DFID_NAME_TARGET, O_RDONLY));
    KivCore::UniqueFd mountFd(open(markOn.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!group || !mountFd ||
        fanotify_mark(group.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                      FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_ONDIR, mountFd.get(), nullptr) != 0)
        return -1;
    std::vector<char> buffer(64 * 1024);
    double before = CpuSeconds();
    pid_t child = InChild([&] { Churn(churnDir, files); });
    long events = 0;
    bool overflowed = false;
    while (events < files && !overflowed) {
        // A reader that falls behind loses events to an overflow: then it stops.
        pollfd entry{group.get(), POLLIN, 0};
        if (poll(&entry, 1, 5000) != 1) break;
        ssize_t got = read(group.get(), buffer.data(), buffer.size());
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(fanotify_event_metadata)) <= got;) {
            fanotify_event_metadata metadata;
            std::memcpy(&metadata, buffer.data() + at, sizeof metadata);
            ++events;
            overflowed = overflowed || (metadata.mask & FAN_Q_OVERFLOW);
            at += metadata.event_len;
        }
    }
    if (events < files)
        std::printf("(the bare reader saw %ld of %d events%s)\n", events, files,
                    overflowed ? ": its queue overflowed" : "");
    double cpu = CpuSeconds() - before;
    waitpid(child, nullptr, 0);
    return cpu / files * 1e6;
}

// Processor time of the device per event of a churn in `churnDir`, while
// `watched` is watched; ends with a file made in `watched`.
double DeviceCpuPerEvent(const std::string& watched, const std::string& churnDir, int files, const char* marker) {
    Device device;
    if (!device.Start()) return -1;
    device.clone.AddWatchedDirectory(watched, true);
    double before = CpuSeconds();
    pid_t child = InChild([&] {
        Churn(churnDir, files);
        close(open((watched + "/" + marker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    });
    bool seen = device.ReadUntil(marker);
    double cpu = CpuSeconds() - before;
    waitpid(child, nullptr, 0);
    return seen ? cpu / files * 1e6 : -1;
}

// Resident memory before and after `cycles` of a directory made, renamed and
// removed in `watched` and in `beside`, once the last event has been read.
void PrintMemoryOverCycles(const std::string& watched, const std::string& beside, int cycles) {
    Device device;
    if (!device.Start()) return;
    device.clone.AddWatchedDirectory(watched, true);
    long before = ResidentKilobytes();
    pid_t child = InChild([&] {
        for (int i = 0; i < cycles; ++i) {
            for (const std::string& dir : {watched, beside}) {
                std::string made = dir + "/c" + std::to_string(i), moved = made + "m";
                mkdir(made.c_str(), 0755);
                rename(made.c_str(), moved.c_str());
                rmdir(moved.c_str());
            }
        }
        close(open((watched + "/marker0").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    });
    bool seen = device.ReadUntil("marker0");
    waitpid(child, nullptr, 0);
    std::printf("%d cycles of mkdir, rename, rmdir in the watch and beside it: resident %ld -> %ld KiB%s\n", cycles,
                before, ResidentKilobytes(), seen ? "" : " (the last event never came)");
}

// A tree of `directories` directories holding `files` files in all, made
// beside the watch and moved into it: the device tells each entry as created.
// Timed from the rename until a file made after it is read, beside find(1)
// listing the same tree.
void PrintArrivingTree(const std::string& watched, const std::string& beside, int directories, int files) {
    std::string top = beside + "/arriving";
    mkdir(top.c_str(), 0755);
    KivTest::MakeDirectoryTree(top, directories, 10);
    // The files go round the first level's directories and the top.
    for (int i = 0; i < files; ++i) {
        std::string path = top + (i % 11 == 10 ? "" : "/d" + std::to_string(i % 11)) + "/f" + std::to_string(i);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    auto findStart = Clock::now();
    int found = std::system(("find '" + top + "' | wc -l > /dev/null").c_str());
    double findSeconds = Seconds(Clock::now() - findStart);
    Device device;
    if (!device.Start()) return;
    device.clone.AddWatchedDirectory(watched, true);
    double cpuBefore = CpuSeconds();
    auto start = Clock::now();
    std::string arrived = watched + "/arrived";
    // By another process: the device leaves its own process's changes out.
    pid_t child = InChild([&] {
        rename(top.c_str(), arrived.c_str());
        close(open((watched + "/marker4").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    });
    bool seen = device.ReadUntil("marker4");
    waitpid(child, nullptr, 0);
    double seconds = Seconds(Clock::now() - start);
    double cpu = CpuSeconds() - cpuBefore;
    int entries = directories + files;
    std::printf(
        "a tree of %d directories and %d files moved in: told in %.3f s (%.2f us per entry, %.3f s CPU);"
        " find over it: %.3f s%s%s\n",
        directories, files, seconds, seconds / entries * 1e6, cpu, findSeconds, found == 0 ? "" : " (find failed)",
        seen ? "" : " (the last record never came)");
    KivTest::RemoveTree(arrived);
}

long PeakResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmHWM:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// One directory of `entries` files, made beside the watch on a tmpfs of its
// own and moved into it: its walk's time, and the peak of resident memory
// from the rename until the last record is read (the reader's buffer is
// this process's too), beside ls -f listing it.
void PrintBigDirectoryArriving(int entries) {
    KivTest::PrivateTmpfs own("/tmp", "size=2g,nr_inodes=" + std::to_string(entries + 1000));
    if (own.path.empty()) return;
    std::string watched = own.path + "/watched", top = own.path + "/big";
    mkdir(watched.c_str(), 0755);
    mkdir(top.c_str(), 0755);
    for (int i = 0; i < entries; ++i) {
        int fd = open((top + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    auto lsStart = Clock::now();
    int listed = std::system(("ls -f '" + top + "' | wc -l > /dev/null").c_str());
    double lsSeconds = Seconds(Clock::now() - lsStart);
    Device device;
    if (!device.Start()) return;
    device.clone.AddWatchedDirectory(watched, true);
    // Writing 5 sets the peak back to what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = ResidentKilobytes();
    double cpuBefore = CpuSeconds();
    auto start = Clock::now();
    pid_t child = InChild([&] {
        rename(top.c_str(), (watched + "/big").c_str());
        close(open((watched + "/marker5").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    });
    bool seen = device.ReadUntil("marker5");
    waitpid(child, nullptr, 0);
    double seconds = Seconds(Clock::now() - start);
    double cpu = CpuSeconds() - cpuBefore;
    long peak = PeakResidentKilobytes();
    std::printf(
        "a directory of %d files moved in: told in %.3f s (%.2f us per entry, %.3f s CPU), resident %ld KiB, peak "
        "%ld KiB (%.0f bytes per entry); ls -f over it: %.3f s%s%s\n",
        entries, seconds, seconds / entries * 1e6, cpu, before, peak,
        static_cast<double>(peak - before) * 1024.0 / entries, lsSeconds, listed == 0 ? "" : " (ls failed)",
        seen ? "" : " (the last record never came)");
}

// A tree moved in while nothing reads, then `queued` renames of one file in
// the watch, all waiting in an unbounded queue: everything read after the
// walk waits until the queue has been read past it. The time from the first
// read to the last record, and the peak of resident memory above before,
// beside the same renames queued with no tree moved in, which wait for nothing.
void PrintLongQueueBehindAWalk(int queued) {
    auto run = [&](bool moveIn, double& seconds, long& peakAbove) {
        KivTest::PrivateTmpfs own("/tmp", "size=1g");
        if (own.path.empty()) return false;
        std::string watched = own.path + "/watched", tree = own.path + "/tree";
        mkdir(watched.c_str(), 0755);
        mkdir(tree.c_str(), 0755);
        close(open((watched + "/n0").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        Device device;
        if (!device.Start(true)) return false;
        device.clone.AddWatchedDirectory(watched, true);
        pid_t child = InChild([&] {
            if (moveIn) rename(tree.c_str(), (watched + "/tree").c_str());
            for (int i = 0; i < queued; ++i)
                rename((watched + "/n" + std::to_string(i)).c_str(), (watched + "/n" + std::to_string(i + 1)).c_str());
            close(open((watched + "/marker8").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        });
        waitpid(child, nullptr, 0);
        std::ofstream("/proc/self/clear_refs") << "5";
        long before = ResidentKilobytes();
        auto start = Clock::now();
        bool seen = device.ReadUntil("marker8");
        seconds = Seconds(Clock::now() - start);
        peakAbove = PeakResidentKilobytes() - before;
        return seen;
    };
    double heldSeconds = 0, plainSeconds = 0;
    long heldPeak = 0, plainPeak = 0;
    bool held = run(true, heldSeconds, heldPeak), plain = run(false, plainSeconds, plainPeak);
    std::printf(
        "%d renames queued behind a tree moved in: read in %.3f s, peak %ld KiB above before (%.0f bytes per event)%s;"
        " with no tree moved in: %.3f s, %ld KiB%s\n",
        queued, heldSeconds, heldPeak, static_cast<double>(heldPeak) * 1024.0 / queued,
        held ? "" : " (the last record never came)", plainSeconds, plainPeak, plain ? "" : " (the last record never came)");
}

// Processor time per directory rename in the watch, each looked up by handle
// once the queue reads empty, beside that of a file rename to a new name,
// which is looked up too, and a create, which is not.
void PrintRenameLookups(const std::string& watched, int renames) {
    auto cpuPerEvent = [&](const std::function<void()>& churn, const char* marker) {
        Device device;
        if (!device.Start()) return -1.0;
        device.clone.AddWatchedDirectory(watched, true);
        double before = CpuSeconds();
        pid_t child = InChild([&] {
            churn();
            close(open((watched + "/" + marker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        });
        bool seen = device.ReadUntil(marker);
        double cpu = CpuSeconds() - before;
        waitpid(child, nullptr, 0);
        return seen ? cpu / renames * 1e6 : -1.0;
    };
    std::string dir = watched + "/r0", file = watched + "/g0";
    mkdir(dir.c_str(), 0755);
    close(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    auto renameChurn = [&](const std::string& first, const char* prefix) {
        return [&, first, prefix] {
            std::string from = first;
            for (int i = 1; i <= renames; ++i) {
                std::string to = watched + "/" + prefix + std::to_string(i);
                rename(from.c_str(), to.c_str());
                from = to;
            }
        };
    };
    double directoryRenames = cpuPerEvent(renameChurn(dir, "r"), "marker5");
    double fileRenames = cpuPerEvent(renameChurn(file, "g"), "marker6");
    double creates = cpuPerEvent(
        [&] {
            for (int i = 0; i < renames; ++i)
                close(open((watched + "/c" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        },
        "marker7");
    std::printf("CPU per event in the watch, %d each: directory rename %.2f us, file rename %.2f us, create %.2f us\n",
                renames, directoryRenames, fileRenames, creates);
}

// Time to add `count` non-recursive watches one by one, each on a directory of its own.
void PrintManyWatches(const std::string& under, int count) {
    for (int i = 0; i < count; ++i) mkdir((under + "/w" + std::to_string(i)).c_str(), 0755);
    Device device;
    if (!device.Start()) return;
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) device.clone.AddWatchedDirectory(under + "/w" + std::to_string(i), false);
    double seconds = Seconds(Clock::now() - start);
    std::printf("%d watches added one by one: %.3f s (%.1f us per watch)\n", count, seconds, seconds / count * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        std::puts("needs root: fanotify filesystem marks and private mounts");
        return 1;
    }
    int directories = argc > 1 ? std::atoi(argv[1]) : 100000;
    int files = argc > 2 ? std::atoi(argv[2]) : 100000;
    int cycles = argc > 3 ? std::atoi(argv[3]) : 200000;
    int bigDirectory = argc > 4 ? std::atoi(argv[4]) : 1000000;
    int queuedBehind = argc > 5 ? std::atoi(argv[5]) : 200000;
    std::string error;
    if (!KivTest::EnterPrivateMountNamespace(error)) {
        std::puts(error.c_str());
        return 1;
    }
    KivTest::PrivateTmpfs tree, other;
    if (tree.path.empty() || other.path.empty()) return 1;

    std::string idle = tree.path + "/idle", busy = tree.path + "/busy", elsewhere = other.path + "/busy";
    mkdir(idle.c_str(), 0755);
    mkdir(busy.c_str(), 0755);
    mkdir(elsewhere.c_str(), 0755);
    // First, while the heap is still small.
    PrintMemoryOverCycles(idle, busy, cycles);
    std::string many = tree.path + "/many";
    mkdir(many.c_str(), 0755);
    PrintManyWatches(many, 10000);
    KivTest::RemoveTree(many);  // the tmpfs has room for 200,000 inodes

    // A watch of a large tree.
    std::string top = tree.path + "/tree";
    mkdir(top.c_str(), 0755);
    KivTest::MakeDirectoryTree(top, directories, 10);
    auto findStart = Clock::now();
    int found = std::system(("find '" + top + "' -type d | wc -l > /dev/null").c_str());
    double findSeconds = Seconds(Clock::now() - findStart);
    {
        Device device;
        if (!device.Start()) return 1;
        long rssBefore = ResidentKilobytes();
        double cpuBefore = CpuSeconds();
        auto start = Clock::now();
        device.clone.AddWatchedDirectory(top, true);
        double walkSeconds = Seconds(Clock::now() - start);
        double walkCpu = CpuSeconds() - cpuBefore;
        long rssAfter = ResidentKilobytes();
        std::printf(
            "watch of %d directories on tmpfs: walk %.3f s (%.2f us per directory, %.3f s CPU);"
            " find -type d: %.3f s%s\n",
            directories, walkSeconds, walkSeconds / directories * 1e6, walkCpu, findSeconds,
            found == 0 ? "" : " (failed)");
        std::printf("memory: %.0f bytes per directory (resident %ld -> %ld KiB)\n",
                    static_cast<double>(rssAfter - rssBefore) * 1024.0 / directories, rssBefore, rssAfter);
    }

    KivTest::RemoveTree(top);

    // Events outside every watch, on the watched filesystem and on another.
    double floor = BareReaderCpuPerEvent(tree.path, busy, files);
    Empty(busy);
    double sameFilesystem = DeviceCpuPerEvent(idle, busy, files, "marker1");
    Empty(busy);
    double otherFilesystem = DeviceCpuPerEvent(idle, elsewhere, files, "marker2");
    std::printf(
        "CPU per foreign event, %d creates: same filesystem %.2f us, bare fanotify reader %.2f us;"
        " other filesystem %.3f us\n",
        files, sameFilesystem, floor, otherFilesystem);
    Empty(busy);
    double watchedEvents = DeviceCpuPerEvent(busy, busy, files, "marker3");
    std::printf("CPU per watched event, %d creates: %.2f us\n", files, watchedEvents);
    Empty(busy);
    PrintRenameLookups(busy, files / 10);
    Empty(busy);
    Empty(idle);
    PrintArrivingTree(idle, busy, directories / 10, files);
    PrintBigDirectoryArriving(bigDirectory);
    PrintLongQueueBehindAWalk(queuedBehind);
    return 0;
}
