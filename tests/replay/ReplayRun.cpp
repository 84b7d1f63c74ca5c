#include "ReplayRun.h"

#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "EventLines.h"
#include "GrabberClient.h"
#include "GrabberOutput.h"
#include "NobodysTree.h"
#include "OperationScript.h"
#include "PrivateFilesystems.h"
#include "ScratchFiles.h"
#include "WaitOrKill.h"

namespace KivReplay {

namespace {

using KivFileEvent::GrabberClient;
using KivFileEvent::MessageWait;
using Listing = std::map<std::string, bool>;

constexpr int kBarrierSeconds = 30;
// More events than fanotify queues for one reader (16384 by default).
constexpr int kFloodEvents = 20000;
constexpr int kWriterSeconds = 60;

// Makes `name` in the watched directory and reads messages until its
// creation comes; those before it are appended to `lines`. False when it
// never came or the grabber's messages ended.
bool ReadThroughBarrier(GrabberClient& client, const std::string& watched, const std::string& name,
                        std::vector<std::string>& lines, std::string& error) {
    if (!KivTest::WriteFile(watched + "/" + name, "")) {
        error = "cannot make the barrier " + name;
        return false;
    }
    // The barrier may be lost with the rest: after a loss, a second one.
    const std::string again = name + " after the loss";
    bool secondMade = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kBarrierSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        FSGrabMsg msg;
        MessageWait got = client.WaitForMessage(msg, 200);
        if (got == MessageWait::TimedOut) continue;
        if (got != MessageWait::Message) {
            error = "the grabber's messages ended before the barrier " + name;
            return false;
        }
        std::string line = ResyncTest::Line(msg, watched);
        if (line == "created " + name || (secondMade && line == "created " + again)) return true;
        lines.push_back(line);
        if (line == "dropped" && !secondMade) {
            secondMade = KivTest::WriteFile(watched + "/" + again, "");
            if (!secondMade) {
                error = "cannot make the barrier " + again;
                return false;
            }
        }
    }
    error = "no barrier " + name + " within " + std::to_string(kBarrierSeconds) + " s";
    return false;
}

// Reads messages until the line `wanted` comes, appending each to `lines`
// (that one too). False when it never came or the grabber's messages ended.
bool ReadUntilLine(GrabberClient& client, const std::string& watched, const std::string& wanted,
                   std::vector<std::string>& lines, std::string& error) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kBarrierSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        FSGrabMsg msg;
        MessageWait got = client.WaitForMessage(msg, 200);
        if (got == MessageWait::TimedOut) continue;
        if (got != MessageWait::Message) break;
        lines.push_back(ResyncTest::Line(msg, watched));
        if (lines.back() == wanted) return true;
    }
    error = "no '" + wanted + "' within " + std::to_string(kBarrierSeconds) + " s";
    return false;
}

// Runs each writer's operations from `from` up to `to` in a child of its
// own, all at once. False with the first failure when one did not succeed.
bool RunWriters(const std::string& top, const Script& script, size_t from, size_t to, std::string& error) {
    std::vector<pid_t> children;
    std::vector<int> reports;
    for (const std::vector<Operation>& operations : script.writers) {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) {
            error = "pipe";
            return false;
        }
        pid_t child = fork();
        if (child == 0) {
            for (size_t i = from; i < to && i < operations.size(); ++i) {
                const Operation& operation = operations[i];
                std::string failure;
                if (!Perform(top, operation, failure)) {
                    ssize_t ignored = write(report[1], failure.data(), failure.size());
                    (void)ignored;
                    _exit(1);
                }
            }
            _exit(0);
        }
        close(report[1]);
        if (child < 0) {
            close(report[0]);
            error = "fork";
            return false;
        }
        children.push_back(child);
        reports.push_back(report[0]);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWriterSeconds);
    bool ok = true;
    for (size_t i = 0; i < children.size(); ++i) {
        KivTest::ChildEnd end = KivTest::WaitOrKill(children[i], deadline);
        char text[4096];
        ssize_t got = read(reports[i], text, sizeof text);
        close(reports[i]);
        if (end.killed || !WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0) {
            if (ok) error = "writer " + std::to_string(i) + ": " + (got > 0 ? std::string(text, got) : "did not end");
            ok = false;
        }
    }
    return ok;
}

// Makes more names beside the watch than the kernel queues events: in the
// watch's own parent, which the grabber hears under either kind of mark
// (a filesystem mark, or the marks on the way to the watch).
bool Flood(const std::string& top, std::string& error) {
    // Names of one file: an event each, and no inode taken on a small image.
    std::string file = top + "/flood";
    if (!KivTest::WriteFile(file, "")) {
        error = "the flood failed";
        return false;
    }
    for (int i = 0; i < kFloodEvents; ++i)
        if (link(file.c_str(), (file + std::to_string(i)).c_str()) != 0) {
            error = "the flood failed";
            return false;
        }
    return true;
}

// Directories enough that learning them takes the grabber several turns.
bool MakeWideTree(const std::string& top, std::string& error) {
    std::string wide = top + "/wide";
    if (mkdir(wide.c_str(), 0755) != 0) {
        error = "cannot make " + wide;
        return false;
    }
    for (int i = 0; i < 150; ++i) {
        std::string branch = wide + "/b" + std::to_string(i);
        if (mkdir(branch.c_str(), 0755) != 0) {
            error = "cannot make " + branch;
            return false;
        }
        for (int j = 0; j < 150; ++j) mkdir((branch + "/" + std::to_string(j)).c_str(), 0755);
    }
    return true;
}

// With the grabber stopped, more creations than the kernel queues; then
// reads until the loss is reported. What came before it is left out, and
// `listing` is the tree as the loss left it: it is known without a look, so
// that the writers can start while the grabber still learns the tree.
bool CauseLoss(GrabberClient& client, const std::string& watched, Listing& listing, std::vector<std::string>& lines,
               std::string& error) {
    std::string flood = watched + "/flood";
    if (mkdir(flood.c_str(), 0755) != 0) {
        error = "cannot make " + flood;
        return false;
    }
    listing = ResyncTest::Listing(watched, true);
    size_t queued = 16384;
    if (FILE* limit = std::fopen("/proc/sys/fs/fanotify/max_queued_events", "r")) {
        if (std::fscanf(limit, "%zu", &queued) != 1) queued = 16384;
        std::fclose(limit);
    }
    kill(client.Pid(), SIGSTOP);
    for (size_t i = 0; i < queued + 1000; ++i) {
        KivTest::WriteFile(flood + "/" + std::to_string(i), "");
        listing["flood/" + std::to_string(i)] = false;
    }
    kill(client.Pid(), SIGCONT);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kBarrierSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        FSGrabMsg msg;
        MessageWait got = client.WaitForMessage(msg, 200);
        if (got == MessageWait::TimedOut) continue;
        if (got != MessageWait::Message) break;
        if (ResyncTest::Line(msg, watched) == "dropped") {
            lines.clear();
            return true;
        }
    }
    error = "no loss reported after " + std::to_string(queued + 1000) + " creations with the grabber stopped";
    return false;
}

std::string DescribeListingDifference(const Listing& replayed, const Listing& real) {
    std::string text;
    int shown = 0;
    for (const auto& entry : replayed) {
        auto found = real.find(entry.first);
        if (found != real.end() && found->second == entry.second) continue;
        if (shown++ < 12) text += "\n  replayed only: " + std::string(entry.second ? "dir " : "") + Escape(entry.first);
    }
    for (const auto& entry : real) {
        auto found = replayed.find(entry.first);
        if (found != replayed.end() && found->second == entry.second) continue;
        if (shown++ < 24) text += "\n  real only: " + std::string(entry.second ? "dir " : "") + Escape(entry.first);
    }
    return text;
}

std::string Tail(const std::vector<std::string>& lines, size_t count) {
    std::string text;
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        text += "\n  " + Escape(lines[i]);
    return text;
}

}  // namespace

std::vector<RunSettings> KindsOfRun() {
    std::vector<RunSettings> kinds;
    for (KivTest::FilesystemKind filesystem : KivTest::PrivateFilesystemKinds())
        for (int speed : {0, 1, 2})
            for (int writers : {1, 4}) {
                RunSettings settings;
                settings.filesystem = filesystem;
                settings.paused = speed == 1;
                settings.overflow = speed == 2;
                // A bound that the flood goes past, as the kernel's own queue would.
                if (settings.overflow) settings.backlogBytes = 1 << 20;
                settings.writers = writers;
                kinds.push_back(settings);
            }
    // A parent that reads nothing while four writers work, and a bound far
    // below what they make: the loss, and every change after it.
    for (KivTest::FilesystemKind filesystem : {KivTest::FilesystemKind::Tmpfs, KivTest::FilesystemKind::Ext4}) {
        RunSettings settings;
        settings.filesystem = filesystem;
        settings.writers = 4;
        settings.backlogBytes = 16 * 1024;
        kinds.push_back(settings);
    }
    return kinds;
}

std::vector<RunSettings> KindsOfRunWithoutRoot() {
    std::vector<RunSettings> kinds;
    for (RunSettings settings : KindsOfRun()) {
        if (settings.overflow || settings.backlogBytes >= 0) continue;
        settings.withoutRoot = true;
        kinds.push_back(settings);
    }
    return kinds;
}

std::string Describe(const RunSettings& settings) {
    return "seed " + std::to_string(settings.seed) + ", " + KivTest::FilesystemKindType(settings.filesystem) + ", " +
           std::to_string(settings.writers) + (settings.writers == 1 ? " writer" : " writers") +
           (settings.overflow ? ", overflow and rescan"
            : settings.paused ? ", grabber paused"
                              : ", full speed") +
           (settings.backlogBytes >= 0 ? ", backlog " + std::to_string(settings.backlogBytes) : std::string()) +
           (settings.afterLoss ? ", after a loss" : "") + (settings.withoutRoot ? ", without root" : "");
}

std::string ReplayCommand(const RunSettings& settings) {
    return "bin/kiv_replay_seeds --seed " + std::to_string(settings.seed) + " --fs " +
           KivTest::FilesystemKindType(settings.filesystem) + " --writers " + std::to_string(settings.writers) +
           (settings.overflow ? " --overflow"
            : settings.paused ? " --paused"
                              : "") +
           (settings.afterLoss ? " --after-loss" : "") + " --operations " +
           std::to_string(settings.operationsPerWriter) + (settings.merges ? " --merges" : "") +
           (settings.backlogBytes >= 0 ? " --backlog " + std::to_string(settings.backlogBytes) : std::string()) +
           (settings.withoutRoot ? " --without-root" : "") + " --verbose";
}

RunResult Run(const RunSettings& settings, const std::string& grabberPath, bool verbose) {
    // bindfs works by path and offers no exchange nor nameless file.
    Script script = MakeScript(settings.seed, settings.writers, settings.operationsPerWriter, settings.merges,
                               settings.filesystem == KivTest::FilesystemKind::Bindfs);
    return RunScript(settings, script, grabberPath, verbose);
}

RunResult RunScript(const RunSettings& settings, const Script& script, const std::string& grabberPath, bool verbose) {
    RunResult result;
    std::vector<std::string> lines;
    // The script and the events, for a failure to keep and for --verbose.
    auto whole = [&] {
        std::string text = "before:";
        for (const std::string& item : script.before) text += "\n  " + Escape(item);
        text += "\nscript:";
        for (size_t writer = 0; writer < script.writers.size(); ++writer)
            for (const Operation& operation : script.writers[writer])
                text += "\n  " + std::to_string(writer) + ": " + Describe(operation);
        return text + "\nevents:" + Tail(lines, lines.size()) + "\n";
    };
    auto fail = [&](const std::string& why) {
        result.verdict = Verdict::Differs;
        std::string kept = "/tmp/kiv-replay-" + std::to_string(settings.seed) + "-" + std::to_string(getpid()) + ".txt";
        if (!KivTest::WriteFile(kept, whole() + Describe(settings) + ": " + why + "\n")) kept = "(not kept)";
        result.report = (verbose ? whole() : std::string()) + Describe(settings) + ": " + why +
                        "\n  the whole run: " + kept + "\n  run it again: " + ReplayCommand(settings);
        return result;
    };

    // A loss takes more files than the kernel queues events, and on ext4 their inodes.
    std::unique_ptr<KivTest::TestFilesystem> filesystem;
    std::unique_ptr<KivTest::PrivateExt4> roomyExt4;
    std::string top, noFilesystem;
    if (settings.afterLoss && settings.filesystem == KivTest::FilesystemKind::Ext4) {
        roomyExt4 = std::make_unique<KivTest::PrivateExt4>(256, "-N 65536");
        top = roomyExt4->path;
        noFilesystem = roomyExt4->error;
    } else {
        filesystem = std::make_unique<KivTest::TestFilesystem>(settings.filesystem);
        top = filesystem->path;
        noFilesystem = filesystem->error;
    }
    if (top.empty()) return fail("no " + KivTest::FilesystemKindType(settings.filesystem) + ": " + noFilesystem);

    std::string error;
    std::string watched = top + "/" + kWatched;
    // Made first, so that a walk that takes the oldest first comes to the
    // script's directories only after it.
    if (settings.afterLoss && (mkdir(watched.c_str(), 0755) != 0 || !MakeWideTree(watched, error))) return fail(error);
    if (!MakeBefore(top, script.before, error)) {
        result.scriptFailed = true;
        return fail(error);
    }
    if (settings.withoutRoot && !KivTest::GiveTreeToNobody(top, error)) return fail(error);

    GrabberClient client;
    KivFileEvent::GrabberOptions options;
    options.backlogBytes = settings.backlogBytes;
    // The kernel's queue has no bound of its own: the loss comes from the grabber's.
    if (settings.afterLoss && options.backlogBytes < 0) options.backlogBytes = 1 << 20;
    if (!client.Start(grabberPath, options))
        return fail(std::string("cannot start the grabber: ") + std::strerror(errno));
    bool added = settings.overflow ? client.AddWatch(watched, true, 1, KivFileEvent::Rescan::AfterLoss)
                                   : client.AddWatch(watched, true, 1);
    if (!added || !client.Wake()) return fail("the grabber took no control message");
    if (!KivTest::WaitForOutputLine(client, "- received msg -- endsleep", kBarrierSeconds))
        return fail("the grabber never woke");
    if (!ReadThroughBarrier(client, watched, "start", lines, error)) return fail(error);
    lines.clear();
    Listing listing;
    if (settings.afterLoss) {
        if (!CauseLoss(client, watched, listing, lines, error)) return fail(error);
    } else {
        listing = ResyncTest::Listing(watched, true);
    }

    bool paused = settings.paused || settings.overflow;
    if (paused) kill(client.Pid(), SIGSTOP);
    size_t half = static_cast<size_t>(settings.operationsPerWriter) / 2;
    bool written = settings.overflow ? RunWriters(top, script, 0, half, error) && Flood(top, error) &&
                                           RunWriters(top, script, half, SIZE_MAX, error)
                                     : RunWriters(top, script, 0, SIZE_MAX, error);
    if (paused) kill(client.Pid(), SIGCONT);
    if (!written) {
        result.scriptFailed = true;
        // A FUSE daemon that died takes the mount with it: the filesystem's
        // end, said as such, though it may be of the grabber's making.
        struct stat topStatus;
        if (stat(top.c_str(), &topStatus) != 0)
            error += "; " + top + " no longer answers (" + std::strerror(errno) + "): its filesystem has gone";
        return fail(error);
    }
    // After a loss, the barrier is made once the rescan has ended, so that
    // it comes as an event rather than among what the rescan reports.
    if (settings.overflow && !ReadUntilLine(client, watched, "resync done", lines, error)) return fail(error);
    bool ended = ReadThroughBarrier(client, watched, "end", lines, error);
    lines.push_back("created end");
    result.events = lines.size();

    auto dropped = std::find(lines.begin(), lines.end(), "dropped");
    if (!ended && dropped == lines.end()) return fail(error);
    std::vector<std::string> judged(lines.begin(), dropped);
    if (settings.overflow) {
        // The stream and what the rescans report, all of it: it must give the tree.
        if (dropped == lines.end()) return fail("the queue never overflowed");
        judged.clear();
        for (const std::string& line : lines)
            if (line != "dropped" && line != "resync done") judged.push_back(line);
        dropped = lines.end();
    }
    std::string why;
    bool applies = ResyncTest::Apply(listing, judged, why, true);
    if (!applies) {
        size_t at = 0;
        while (at < judged.size() && judged[at] != why) ++at;
        std::vector<std::string> before(judged.begin(), judged.begin() + static_cast<long>(at));
        RunResult failed =
            fail("event " + std::to_string(at + 1) + " does not fit the tree replayed so far: " + Escape(why) +
                 "\n  the events before it:" + Tail(before, 8));
        failed.report = result.report + failed.report;
        return failed;
    }
    if (dropped != lines.end() && settings.backlogBytes >= 0 && !settings.overflow) {
        // Every event after the last loss is whole: changes made after it
        // replay onto the tree as it was then. (A grabber behind its writers
        // may lose again in the kernel once it has told of a loss, and must
        // tell that too.)
        Listing then = ResyncTest::Listing(watched, true);
        const std::string after = watched + "/after the loss";
        bool made = mkdir(after.c_str(), 0755) == 0 && KivTest::WriteFile(after + "/a", "a") &&
                    rename((after + "/a").c_str(), (after + "/b").c_str()) == 0 &&
                    KivTest::WriteFile(watched + "/gone", "") && unlink((watched + "/gone").c_str()) == 0 &&
                    rename(after.c_str(), (watched + "/moved after the loss").c_str()) == 0;
        if (!made) return fail(std::string("cannot make the changes after the loss: ") + std::strerror(errno));
        std::vector<std::string> later;
        if (!ReadThroughBarrier(client, watched, "after", later, error)) return fail(error);
        later.push_back("created after");
        if (!ResyncTest::Apply(then, later, why, true))
            return fail("after the loss, event '" + Escape(why) + "' does not fit the tree");
        Listing real = ResyncTest::Listing(watched, true);
        if (then != real)
            return fail("after the loss, the replayed tree is not the real one:" +
                        DescribeListingDifference(then, real));
    }
    if (dropped != lines.end()) {
        result.verdict = Verdict::Dropped;
        if (verbose) result.report = whole();
        return result;
    }
    Listing real = ResyncTest::Listing(watched, true);
    if (listing != real) {
        return fail("the replayed tree is not the real one:" + DescribeListingDifference(listing, real));
    }
    result.verdict = Verdict::Same;
    if (verbose) result.report = whole();
    return result;
}

}  // namespace KivReplay
