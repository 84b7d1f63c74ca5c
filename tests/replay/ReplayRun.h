#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One run of the differential test: a seed's script done below a watch of
// the real grabber on a filesystem of the run's own, the events replayed onto
// the listing of the tree as it was, and the result compared with the tree as
// it is. Call KivTest::EnterPrivateMountNamespace first; needs root.
namespace KivReplay {

enum class Filesystem { Tmpfs, Ext4 };

struct RunSettings {
    uint64_t seed = 1;
    Filesystem filesystem = Filesystem::Tmpfs;
    int writers = 1;
    bool paused = false;  // the grabber is stopped (SIGSTOP) while the writers work
    int operationsPerWriter = 150;
    bool merges = false;  // renames there and back, which the kernel may merge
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
};

// "seed 7, ext4, 4 writers, paused"
std::string Describe(const RunSettings& settings);
// The command that runs these settings again, from the build directory.
std::string ReplayCommand(const RunSettings& settings);

RunResult Run(const RunSettings& settings, const std::string& grabberPath, bool verbose = false);

}  // namespace KivReplay
