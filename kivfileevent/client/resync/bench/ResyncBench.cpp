// The cost of a snapshot and of a rescan on a tree of 100,000 files in 1,000
// directories on a private tmpfs: the snapshot's time and memory, and the
// rescan's time beside find listing the same sizes, times and inodes, run by
// turns in the same process. Needs root (the private tmpfs); prints figures.
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "PrivateFilesystems.h"
#include "Resynchronizer.h"
#include "ScratchFiles.h"
#include "StringConversions.h"

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Takes a copy because sorting reorders it, and needs at least one value. Seven values give index
// 7 / 2 = 3, the middle one; an even count would give the upper of the two in the middle.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Peak resident set since the last reset, in bytes.
long PeakResident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // Cutting the six characters of the label leaves the number: stol skips the blanks before it
    // and stops at the unit after it, and 1024 turns kilobytes into bytes.
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6)) * 1024;
    return -1;
}

// The resident set at this moment, not its peak, in bytes: the baseline that a later PeakResident
// is measured against. It is -1 without a VmRSS line.
long Resident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6)) * 1024;
    return -1;
}

void ResetPeakResident() {
    // Writing 5 here makes the kernel set the peak back to the present resident set. Without it
    // the peak would still hold whatever earlier work, such as building the tree, once needed.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Bytes malloc has handed out, large blocks (mapped on their own) included.
size_t HeapInUse() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Times a whole find process, from fork to its exit, so starting the program is part of the
// figure. Gives -1 when find was killed by a signal or exited with a nonzero status.
double RunFind(const std::string& tree) {
    auto start = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        execlp("find", "find", tree.c_str(), "-printf", "%s %T@ %i\n", static_cast<char*>(nullptr));
        // Reached only when exec failed. _exit leaves the stdio buffers copied from the parent
        // unflushed, so its pending output is not printed twice, and 127 makes the parent return
        // -1.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return Milliseconds(Clock::now() - start);
}

// One rescan through the resynchronizer, as after a loss; the differences it found.
size_t Rescan(KivFileEvent::Resynchronizer& resync, double& milliseconds) {
    auto start = Clock::now();
    resync.Take(FSGrabMsg(KivFileEvent::EventsDropped, KivFileEvent::PathDescriptor(), "", ""));
    while (resync.Rescanning()) resync.Step();
    // The clock stops before the messages are drained, so the time covers the rescan and not the
    // counting.
    milliseconds = Milliseconds(Clock::now() - start);
    size_t differences = 0;
    FSGrabMsg msg;
    // Draining the queue to the end also keeps this round's messages out of the next round's
    // count.
    while (resync.Next(msg))
        if (msg.fromRescan && msg.event != KivFileEvent::ResyncDone) ++differences;
    return differences;
}

}  // namespace

int main() {
    std::string error;
    if (geteuid() != 0 || !KivTest::EnterPrivateMountNamespace(error)) {
        fprintf(stderr, "needs root, for a private tmpfs: %s\n", error.c_str());
        return 1;
    }
    KivTest::PrivateTmpfs tmpfs;
    if (tmpfs.path.empty()) {
        fprintf(stderr, "cannot mount a private tmpfs\n");
        return 1;
    }
    const std::string tree = tmpfs.path + "/tree";
    const int directories = 1000;
    const int filesEach = 100;
    mkdir(tree.c_str(), 0755);
    for (int d = 0; d < directories; ++d) {
        std::string dir = tree + "/dir" + std::to_string(d);
        mkdir(dir.c_str(), 0755);
        for (int f = 0; f < filesEach; ++f) KivTest::WriteFile(dir + "/file" + std::to_string(f) + ".txt", "content");
    }
    printf("tree: %d files in %d directories on a private tmpfs\n\n", directories * filesEach, directories);

    KivFileEvent::PathDescriptor watch;
    watch.path = quokka::Utilities::convertUtf8ToWideString(tree);
    watch.recursive = true;

    KivFileEvent::Resynchronizer resync;
    // Baselines are read after the tree is built and the resynchronizer exists, so that only what
    // follows them is counted.
    const size_t heapBefore = HeapInUse();
    const long residentBefore = Resident();
    ResetPeakResident();
    auto start = Clock::now();
    resync.AddWatch(watch, true);
    const double snapshotMs = Milliseconds(Clock::now() - start);
    const long peak = PeakResident() - residentBefore;
    const size_t entries = resync.Entries();
    const size_t heap = HeapInUse() - heapBefore;
    printf("snapshot: %zu entries in %.1f ms; peak memory while taking it %.1f MB\n", entries, snapshotMs,
           static_cast<double>(peak) / 1e6);
    printf("memory per entry: %.1f bytes held on the heap (%.1f by the snapshot's own count)\n\n",
           static_cast<double>(heap) / static_cast<double>(entries),
           static_cast<double>(resync.MemoryBytes()) / static_cast<double>(entries));

    // By turns, so that both see the same state of the machine.
    std::vector<double> rescans;
    std::vector<double> finds;
    size_t quietDifferences = 0;
    for (int round = 0; round < 7; ++round) {
        double ms = 0;
        quietDifferences += Rescan(resync, ms);
        rescans.push_back(ms);
        finds.push_back(RunFind(tree));
    }
    // A separate rescan for memory, outside the timed rounds. Heap pages kept from those rounds
    // are already in the baseline, so the figure is growth beyond them.
    ResetPeakResident();
    const long residentBeforeRescan = Resident();
    double onceMs = 0;
    Rescan(resync, onceMs);
    const long rescanPeak = PeakResident() - residentBeforeRescan;
    const double rescanMs = Median(rescans);
    const double findMs = Median(finds);
    printf("rescan, nothing changed (median of 7): %.1f ms, %zu differences\n", rescanMs, quietDifferences);
    printf("find DIR -printf '%%s %%T@ %%i\\n' > /dev/null (median of 7, same run): %.1f ms\n", findMs);
    printf("rescan / find: %.2f\n", rescanMs / findMs);
    printf("peak memory added while rescanning: %.1f MB\n\n", static_cast<double>(rescanPeak) / 1e6);

    // Changes of every kind while "events were lost": each must come out once.
    int made = 0;
    // Every tenth directory, 0 to 990, gets four changes: 100 * 4 = 400. dir1 is not among them,
    // so its rename below stays a change of its own and the total is 401.
    for (int d = 0; d < directories; d += 10) {
        std::string dir = tree + "/dir" + std::to_string(d);
        KivTest::WriteFile(dir + "/file0.txt", "longer content", O_WRONLY | O_APPEND);
        KivTest::WriteFile(dir + "/new.txt", "n");
        rename((dir + "/file1.txt").c_str(), (dir + "/renamed.txt").c_str());
        unlink((dir + "/file2.txt").c_str());
        made += 4;
    }
    rename((tree + "/dir1").c_str(), (tree + "/moved-dir").c_str());
    ++made;
    double changedMs = 0;
    size_t found = Rescan(resync, changedMs);
    printf(
        "rescan after %d changes (modified, created, renamed, deleted files; one renamed directory): %.1f ms, "
        "%zu differences%s\n",
        made, changedMs, found, found == static_cast<size_t>(made) ? ", one per change" : " (MISMATCH)");
    // Only the count decides the exit status; the timings and the quiet differences are just
    // printed.
    return found == static_cast<size_t>(made) ? 0 : 1;
}
