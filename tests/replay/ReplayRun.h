#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FilesystemKinds.h"
#include "OperationScript.h"

// One run of the differential test: a seed's script done below a watch of
// the real grabber on a filesystem of the run's own, the events replayed onto
// the listing of the tree as it was, and the result compared with the tree as
// it is. Call KivTest::EnterPrivateMountNamespace first; needs root.
namespace KivReplay {

struct RunSettings {
    uint64_t seed = 1;
    KivTest::FilesystemKind filesystem = KivTest::FilesystemKind::Tmpfs;  // a private one
    int writers = 1;
    bool paused = false;  // the grabber is stopped (SIGSTOP) while the writers work
    // The writers start right after a loss, while the grabber learns the
    // tree again, and what it reports after the loss is judged from a
    // listing taken then. Beside the script's tree stands one of thousands
    // of directories, so that learning it takes a while.
    bool afterLoss = false;
    int operationsPerWriter = 150;
    bool merges = false;    // renames there and back, which the kernel may merge
    bool overflow = false;  // the kernel's queue overflows halfway, and the client rescans (grabber paused)
    // The grabber's bound on what waits for its parent (-1: its default). The
    // parent reads nothing while the writers work, so a small one is passed,
    // and a loss is followed by changes that must replay exactly.
    long long backlogBytes = -1;
    // The tree is uid 65534's, and the grabber given to Run runs as that
    // user, without root (kiv_grabber_without_root).
    bool withoutRoot = false;
};

enum class Verdict {
    Same,     // the replayed tree is the real one
    Dropped,  // the grabber reported a loss; what came before it replayed without fault
    Differs,  // a fault: `report` says what and how to run it again
};

struct RunResult {
    Verdict verdict = Verdict::Differs;
    size_t events = 0;
    std::string report;
    // The script itself could not be done (an operation failed): the run
    // says nothing of the grabber.
    bool scriptFailed = false;
};

// Each kind of run: filesystem; grabber at full speed, stopped while the
// writers work, or stopped while more than the kernel queues happens halfway
// (the client rescans after the loss); one writer or four at once; seed 1.
std::vector<RunSettings> KindsOfRun();
// The kinds at full speed and stopped, on each filesystem, without root.
std::vector<RunSettings> KindsOfRunWithoutRoot();

// "seed 7, ext4, 4 writers, paused"
std::string Describe(const RunSettings& settings);
// The command that runs these settings again, from the build directory.
std::string ReplayCommand(const RunSettings& settings);

RunResult Run(const RunSettings& settings, const std::string& grabberPath, bool verbose = false);
// The same with a script of the caller's own rather than the seed's.
RunResult RunScript(const RunSettings& settings, const Script& script, const std::string& grabberPath,
                    bool verbose = false);

}  // namespace KivReplay
