// Runs the differential test over many seeds and prints, for each kind of
// run, how many replayed to the real tree, how many reported a loss (judged up
// to it) and which seeds failed. Needs root.
//
//   kiv_replay_seeds [--seeds N] [--first S] [--merges]  N seeds from S, every kind of run;
//                    --merges adds renames there and back, which the kernel may merge
//   kiv_replay_seeds --seed S [--fs tmpfs|ext4|xfs|btrfs|btrfssubvolume|overlay|bindfs] [--writers K]
//                    [--paused|--overflow] [--backlog BYTES] [--after-loss]
//                    [--operations N] [--verbose] one run, printed in full with --verbose
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GrabberClient.h"
#include "PrivateFilesystems.h"
#include "ReplayRun.h"

namespace {

using KivReplay::RunResult;
using KivReplay::RunSettings;
using KivReplay::Verdict;

// Sums up one kind of run over the seeds of a sweep. A run adds to at most one of `same`,
// `dropped` and `failed`, by its verdict, and to `runs` and `events` whatever the verdict.
struct Tally {
    // The settings each run of this kind starts from; the sweep sets the seed on a copy, so the
    // one in here means nothing.
    RunSettings kind;
    int runs = 0, same = 0, dropped = 0;
    size_t events = 0;
    // The seeds whose verdict was Differs, in the order run; each can be given to --seed, with the
    // options of its kind, to run it alone.
    std::vector<uint64_t> failed;
};

// Returns the exit status for a wrong command line, so that main can end with `return Usage()`.
// The 2 keeps it apart from 1, which stands for a failed run or a missing precondition.
int Usage() {
    std::fprintf(stderr,
                 "usage: kiv_replay_seeds [--seeds N] [--first S] [--operations N] [--merges]\n"
                 "       kiv_replay_seeds --seed S [--fs tmpfs|ext4|xfs|btrfs|btrfssubvolume|overlay|bindfs] "
                 "[--writers K] [--paused|--overflow] [--after-loss] [--operations N] "
                 "[--merges] [--verbose]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    RunSettings one;
    bool single = false, verbose = false;
    uint64_t first = 1;
    int seeds = 40;  // of each of the 12 kinds of run
    // Kept apart from `one` because both a single run and each kind of the sweep take it; without
    // --operations it is the default of RunSettings.
    int operations = one.operationsPerWriter;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Null for the last argument. An option that needs a value then matches no branch below
        // and ends in Usage(), so the `argv[++i]` in the branches stays within the arguments.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--seed" && value) {
            single = true;
            one.seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (option == "--fs" && value) {
            const std::string type = argv[++i];
            bool known = false;
            // The names are compared with those of the kinds themselves, so a new kind is accepted
            // here without a change to the parser.
            for (KivTest::FilesystemKind kind : KivTest::PrivateFilesystemKinds())
                if (KivTest::FilesystemKindType(kind) == type) {
                    one.filesystem = kind;
                    known = true;
                }
            if (!known) return Usage();
        } else if (option == "--writers" && value) {
            one.writers = std::atoi(argv[++i]);
        } else if (option == "--paused") {
            one.paused = true;
        } else if (option == "--backlog" && value) {
            one.backlogBytes = std::atoll(argv[++i]);
        } else if (option == "--after-loss") {
            one.afterLoss = true;
        } else if (option == "--operations" && value) {
            operations = std::atoi(argv[++i]);
        } else if (option == "--overflow") {
            one.overflow = true;
        } else if (option == "--merges") {
            one.merges = true;
        } else if (option == "--verbose") {
            verbose = true;
        } else if (option == "--seeds" && value) {
            seeds = std::atoi(argv[++i]);
        } else if (option == "--first" && value) {
            first = std::strtoull(argv[++i], nullptr, 10);
        } else {
            return Usage();
        }
    }
    // Comes after the parsing, so a mistyped option gets the usage text even without root.
    if (geteuid() != 0) {
        std::fprintf(stderr, "needs root: the grabber's fanotify marks need CAP_SYS_ADMIN\n");
        return 1;
    }
    std::string grabber = KivFileEvent::GrabberClient::GrabberBesideThisProgram();
    std::string error;
    // Entered once, before the first run; all runs of this process share the namespace.
    if (!KivTest::EnterPrivateMountNamespace(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    one.operationsPerWriter = operations;
    if (single) {
        RunResult result = KivReplay::Run(one, grabber, verbose);
        // Anything but Same and Dropped reads as a failure, in the text. A loss is a verdict of
        // its own because the events up to it were still judged.
        const char* verdict = result.verdict == Verdict::Same      ? "replays to the real tree"
                              : result.verdict == Verdict::Dropped ? "reported a loss; replays without fault up to it"
                                                                   : "FAILED";
        std::printf("%s\n%s: %s, %zu events\n", result.report.c_str(), KivReplay::Describe(one).c_str(), verdict,
                    result.events);
        // A reported loss exits with 0 like a full match; only a tree that differs makes the
        // status 1.
        return result.verdict == Verdict::Differs ? 1 : 0;
    }

    std::vector<Tally> tallies;
    // Of the command line, only the operation count and --merges reach the sweep; filesystem,
    // writers and the rest come from the kind.
    for (const RunSettings& kind : KivReplay::KindsOfRun()) {
        Tally tally;
        tally.kind = kind;
        tally.kind.operationsPerWriter = operations;
        tally.kind.merges = one.merges;
        tallies.push_back(tally);
    }
    // Seeds are the outer loop, so every kind runs the same seeds, and a sweep cut short has
    // covered the kinds almost evenly. With --first 5 --seeds 3, each kind runs 5, 6 and 7.
    for (int index = 0; index < seeds; ++index) {
        for (Tally& tally : tallies) {
            RunSettings settings = tally.kind;
            settings.seed = first + static_cast<uint64_t>(index);
            RunResult result = KivReplay::Run(settings, grabber);
            ++tally.runs;
            tally.events += result.events;
            if (result.verdict == Verdict::Same) ++tally.same;
            if (result.verdict == Verdict::Dropped) ++tally.dropped;
            if (result.verdict == Verdict::Differs) {
                tally.failed.push_back(settings.seed);
                std::printf("%s\n", result.report.c_str());
            }
            // Output to a pipe or file is buffered in blocks; without the flush a failure's report
            // could stay unseen until much later in a long sweep.
            std::fflush(stdout);
        }
    }
    int runs = 0, failures = 0;
    std::printf("\nseeds %llu to %llu, %d operations per writer\n", static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(first + seeds - 1), operations);
    std::printf("%-15s %-11s %-8s %6s %6s %8s %7s %9s  failing seeds\n", "fs", "grabber", "writers", "runs", "same",
                "dropped", "failed", "events");
    for (const Tally& tally : tallies) {
        std::string failing;
        // Each seed brings its own leading space, so failures of seeds 3 and 17 give " 3 17" and a
        // kind without failures an empty column.
        for (uint64_t seed : tally.failed) failing += " " + std::to_string(seed);
        std::printf("%-15s %-11s %-8d %6d %6d %8d %7zu %9zu %s\n",
                    KivTest::FilesystemKindType(tally.kind.filesystem).c_str(),
                    tally.kind.overflow ? "overflow"
                    : tally.kind.paused ? "paused"
                                        : "full speed",
                    tally.kind.writers, tally.runs, tally.same, tally.dropped, tally.failed.size(), tally.events,
                    failing.c_str());
        runs += tally.runs;
        failures += static_cast<int>(tally.failed.size());
    }
    std::printf("%d runs, %d failed\n", runs, failures);
    // Losses do not count as failures here either; the table shows them in their own column.
    return failures == 0 ? 0 : 1;
}
