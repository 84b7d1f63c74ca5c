// Runs the differential test over many seeds and prints, for each kind of
// run, how many replayed to the real tree, how many reported a loss (judged up
// to it) and which seeds failed. Needs root.
//
//   kiv_replay_seeds [--seeds N] [--first S] [--merges]  N seeds from S, every kind of run;
//                    --merges adds renames there and back, which the kernel may merge
//   kiv_replay_seeds --seed S [--fs tmpfs|ext4|xfs|btrfs|btrfssubvolume|btrfsnested|overlay|bindfs] [--writers K]
//                    [--paused|--overflow] [--backlog BYTES] [--after-loss]
//                    [--operations N] [--verbose] one run, printed in full with --verbose
//   kiv_replay_seeds --seed S ... --minimize      a failing run's script cut down to what still fails,
//                    printed as operations to paste into a test
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "GrabberClient.h"
#include "PrivateFilesystems.h"
#include "ReplayRun.h"
#include "ScratchFiles.h"

namespace {

using KivReplay::RunResult;
using KivReplay::RunSettings;
using KivReplay::Verdict;

// One row of the closing table. `kind` holds the settings shared by the row's runs; the sweep
// copies it and sets the seed on the copy. Each run adds to exactly one of `same`, `dropped` and
// `failed`, so the three together come to `runs`.
struct Tally {
    RunSettings kind;
    int runs = 0, same = 0, dropped = 0;
    size_t events = 0;
    std::vector<uint64_t> failed;
};

// Declared ahead because Minimize, which stands above the definition, returns it for a script it
// cannot read.
int Usage();

// Whether the script fails the grabber in each of `tries` runs (not by an
// operation of its own that failed).
bool StillFails(const RunSettings& settings, const KivReplay::Script& script, const std::string& grabber, int tries) {
    // Stops at the first run without a fault, so a candidate that replays well costs one run, and
    // one that fails once and then passes is turned down. More tries keep the cutting from
    // following a fault that shows only now and then.
    for (int i = 0; i < tries; ++i) {
        RunResult result = KivReplay::RunScript(settings, script, grabber);
        // A reported loss is not a fault here. A run whose script could not be done is turned down
        // as well, or the cutting would drift towards scripts that are merely broken.
        if (result.verdict != Verdict::Differs || result.scriptFailed) return false;
    }
    return true;
}

// What of the script can be done, tried on a scratch filesystem: the items
// and operations that fail there are left out.
KivReplay::Script Doable(const KivReplay::Script& script) {
    KivTest::TestFilesystem scratch(KivTest::FilesystemKind::Tmpfs);
    // With no tree to try it in, the script goes back whole and the candidate is judged as it is.
    if (scratch.path.empty()) return script;
    KivReplay::Script done;
    std::string error;
    // Each item is tried alone but on the same tree, so a later one finds what the earlier ones
    // made, and an item that needs one already left out falls away too.
    for (const std::string& item : script.before)
        if (KivReplay::MakeBefore(scratch.path, {item}, error)) done.before.push_back(item);
    for (const std::vector<KivReplay::Operation>& operations : script.writers) {
        // Every writer keeps its place even when none of its operations can be done: CutDown's
        // callers pick a writer by index, and that index must still hold in the returned script.
        done.writers.emplace_back();
        // The writers are done one after another here, the first to its end before the second
        // begins, so an operation that needs something a later writer makes is left out.
        for (const KivReplay::Operation& operation : operations)
            if (KivReplay::Perform(scratch.path, operation, error)) done.writers.back().push_back(operation);
    }
    return done;
}

// Leaves out chunks of the items that `part` picks, halving their size,
// while what can still be done of the script fails.
template <typename Item>
void CutDown(KivReplay::Script& script, const std::function<std::vector<Item>&(KivReplay::Script&)>& part,
             const std::function<bool(const KivReplay::Script&)>& fails) {
    // Halving from half the list: 10 items are tried in chunks of 5, 2 and 1. The lower bound of 1
    // covers lists of none or one; with none the inner loop does nothing and the break below ends
    // it.
    for (size_t chunk = std::max<size_t>(part(script).size() / 2, 1);; chunk /= 2) {
        // The size is read anew each round because `script` shrinks whenever a candidate is taken.
        for (size_t at = 0; at < part(script).size();) {
            KivReplay::Script candidate = script;
            // A reference into `candidate`, so the erasing must be done before `candidate` is
            // assigned again below.
            std::vector<Item>& items = part(candidate);
            // The last chunk may be short: with 7 items, a chunk of 3 at 6 erases only the item at
            // 6.
            items.erase(items.begin() + static_cast<long>(at),
                        items.begin() + static_cast<long>(std::min(items.size(), at + chunk)));
            // Leaving out one item can make later ones impossible, such as a write to a file no
            // longer created. Taking those out too keeps the run from ending as a failed script,
            // which StillFails would count as no fault.
            candidate = Doable(candidate);
            if (fails(candidate)) {
                // `at` stays where it is, since the items after the erased chunk have moved down
                // to it. The loop still ends, because each candidate taken is shorter by at least
                // one item.
                script = candidate;
                continue;
            }
            at += chunk;
        }
        // Must come before the next halving: a chunk of 0 would erase nothing and never move `at`
        // on.
        if (chunk <= 1) break;
    }
}

// Each name the script uses, given a short plain one where it still fails.
void PlainNames(KivReplay::Script& script, const std::function<bool(const KivReplay::Script&)>& fails) {
    // Path components in the order first met, each once. The watched and outside directories keep
    // their names, and names of one or two bytes are short enough already.
    std::vector<std::string> names;
    auto note = [&](const std::string& path) {
        // Goes one past the end so that the last component is seen: for "a/bcd", `from` is 0, then
        // 2, then 6, which ends the loop.
        for (size_t from = 0; from <= path.size();) {
            size_t slash = path.find('/', from);
            if (slash == std::string::npos) slash = path.size();
            std::string name = path.substr(from, slash - from);
            if (!name.empty() && name != KivReplay::kWatched && name != KivReplay::kOutside && name.size() > 2 &&
                std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
            from = slash + 1;
        }
    };
    // The first two characters of an item are a prefix and not part of its path; the renaming
    // below puts them back untouched. An item must therefore have at least two characters, as
    // substr throws past the end.
    for (const std::string& item : script.before) note(item.substr(2));
    for (const auto& operations : script.writers)
        for (const KivReplay::Operation& operation : operations) {
            note(operation.path);
            note(operation.other);
        }
    // Compares whole components, so renaming "abc" to "p0" turns "d/abc/abcd" into "d/p0/abcd".
    // Slashes stay where they were.
    auto rename = [](const std::string& path, const std::string& from, const std::string& to) {
        std::string out;
        for (size_t at = 0; at <= path.size();) {
            size_t slash = path.find('/', at);
            if (slash == std::string::npos) slash = path.size();
            std::string name = path.substr(at, slash - at);
            out += (name == from ? to : name) + (slash < path.size() ? "/" : "");
            at = slash + 1;
        }
        return path.empty() ? path : out;
    };
    int next = 0;
    for (const std::string& name : names) {
        if (name.rfind("fill", 0) == 0 || name == "w0" || name == "w1" || name == "w2" || name == "w3" ||
            name == "o0" || name == "o1" || name == "o2" || name == "o3")
            continue;
        // The number moves on even when the renaming is then turned down, so no plain name is
        // offered twice: if the second of three names must stay, the others become p0 and p2.
        std::string plain = "p" + std::to_string(next++);
        // The name changes in the items and in every writer's operations at once, so that paths
        // which met before still meet. Each name is judged by itself, on top of the renamings
        // already taken; one that matters to the fault keeps its spelling.
        KivReplay::Script candidate = script;
        for (std::string& item : candidate.before) item = item.substr(0, 2) + rename(item.substr(2), name, plain);
        for (auto& operations : candidate.writers)
            for (KivReplay::Operation& operation : operations) {
                operation.path = rename(operation.path, name, plain);
                operation.other = rename(operation.other, name, plain);
            }
        if (fails(candidate)) script = candidate;
    }
}

// A C++ string literal of the bytes; a hex escape is closed before a hex digit.
std::string Literal(const std::string& bytes) {
    std::string text = "\"";
    bool hexOpen = false;
    // Taken as unsigned, since a plain char may be negative from 0x80 up, which would upset the
    // range test and is not allowed for isxdigit.
    for (unsigned char c : bytes) {
        if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
            hexOpen = true;
            continue;
        }
        // A hex escape in C++ runs on through every hex digit after it, so the byte e9 followed by
        // "a" is written as "\xe9" "a", two literals that the compiler joins. Only the character
        // right after an escape needs this.
        if (hexOpen && std::isxdigit(c)) text += "\" \"";
        hexOpen = false;
        if (c == '\\' || c == '"') text += '\\';
        text += static_cast<char>(c);
    }
    return text + "\"";
}

// Indexed by the numeric value of KivReplay::Action, so the order must be the enum's. These names
// are also the words of a script file, and the loop in ReadScriptFile counts 15 of them: a new
// action needs a name here and a higher bound there.
const char* const kActions[] = {"CreateFile",
                                "Write",
                                "MakeDirectory",
                                "Unlink",
                                "RemoveDirectory",
                                "Rename",
                                "MoveOut",
                                "MoveIn",
                                "Link",
                                "Exchange",
                                "ExchangeWithOutside",
                                "UnnamedFile",
                                "UnnamedThenNamed",
                                "RenameWhileFilling",
                                "RenameThereAndBack"};

// A word of a script file: bytes that are not printable, spaces and
// backslashes as \xNN; "-" when empty.
std::string Word(const std::string& bytes) {
    // An empty word would vanish between the spaces, and sscanf would take the next field in its
    // place.
    if (bytes.empty()) return "-";
    std::string text;
    for (unsigned char c : bytes) {
        // Spaces and line ends would split the word when it is read back, and a bare backslash
        // could pass for the start of an escape. "a b" becomes a\x20b.
        if (c <= 0x20 || c >= 0x7f || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}
// Undoes Word: a\x20b gives "a b" again. The two characters after \x are expected to be hex
// digits; stoi throws if the first is not one.
std::string Unword(const std::string& word) {
    if (word == "-") return std::string();
    std::string bytes;
    for (size_t i = 0; i < word.size(); ++i) {
        // The bound asks for all four characters of the escape; a shorter tail is copied as it
        // stands. The 3 added below, with the loop's own step, passes over the four.
        if (word[i] == '\\' && i + 3 < word.size() && word[i + 1] == 'x') {
            bytes += static_cast<char>(std::stoi(word.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            bytes += word[i];
        }
    }
    return bytes;
}

// "b ITEM" for each item made before, "o WRITER ACTION PATH OTHER FILL" for each operation.
std::string ScriptFile(const KivReplay::Script& script) {
    // Operations are written writer by writer, each writer's in order. How the writers' operations
    // fell in time among each other is not part of a script.
    std::string text;
    for (const std::string& item : script.before) text += "b " + Word(item) + "\n";
    for (size_t writer = 0; writer < script.writers.size(); ++writer)
        for (const KivReplay::Operation& operation : script.writers[writer])
            text += "o " + std::to_string(writer) + " " + kActions[static_cast<int>(operation.action)] + " " +
                    Word(operation.path) + " " + Word(operation.other) + " " + std::to_string(operation.fill) + "\n";
    return text;
}

// Adds to `script`, so callers pass an empty one. False means only that the file could not be
// opened; lines of neither form are passed over.
bool ReadScriptFile(const std::string& path, KivReplay::Script& script) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return false;
    char line[8192];
    while (std::fgets(line, sizeof line, file)) {
        // The widths in the sscanf formats are one less than these sizes, to leave room for the
        // closing zero; change them together.
        char kind[4], first[4096], action[64], where[4096], other[4096];
        size_t writer = 0;
        int fill = 0;
        if (std::sscanf(line, "%3s", kind) != 1) continue;
        if (kind[0] == 'b' && std::sscanf(line, "b %4095s", first) == 1) {
            script.before.push_back(Unword(first));
        } else if (kind[0] == 'o' &&
                   std::sscanf(line, "o %zu %63s %4095s %4095s %d", &writer, action, where, other, &fill) == 5) {
            // Writers appear as their numbers are met, in whatever order: a first line for writer
            // 2 makes three, and the two before it stay empty until lines of their own come.
            if (script.writers.size() <= writer) script.writers.resize(writer + 1);
            KivReplay::Operation operation{KivReplay::Action::CreateFile, Unword(where), Unword(other), fill};
            for (int i = 0; i < 15; ++i)
                if (std::string(action) == kActions[i]) operation.action = static_cast<KivReplay::Action>(i);
            script.writers[writer].push_back(operation);
        }
    }
    std::fclose(file);
    return true;
}

// Cuts from coarse to fine: whole writers, then operations, then the items made before, then
// names. Each candidate costs real runs, so the big cuts come first. Returns 2 when the script
// file cannot be read, 1 when the script does not fail to begin with, and 0 once the result is
// printed.
int Minimize(RunSettings settings, const std::string& grabber, const std::string& scriptPath) {
    KivReplay::Script script;
    if (scriptPath.empty())
        script = KivReplay::MakeScript(settings.seed, settings.writers, settings.operationsPerWriter, settings.merges,
                                       settings.filesystem == KivTest::FilesystemKind::Bindfs);
    else if (!ReadScriptFile(scriptPath, script))
        return Usage();
    // A single run decides whether there is anything to cut; from here on a candidate must fail
    // twice in a row.
    if (!StillFails(settings, script, grabber, 1)) {
        std::fprintf(stderr, "%s does not fail\n", KivReplay::Describe(settings).c_str());
        return 1;
    }
    // One writer alone, where one is enough.
    for (size_t writer = 0; writer < script.writers.size() && script.writers.size() > 1; ++writer) {
        // The first writer that fails alone is taken, and the loop is left at once because its
        // list has just been replaced. A writer that leans on another's files ends as a failed
        // script and is not taken.
        KivReplay::Script alone = script;
        alone.writers = {script.writers[writer]};
        if (StillFails(settings, alone, grabber, 2)) {
            script = alone;
            break;
        }
    }
    auto fails = [&](const KivReplay::Script& candidate) { return StillFails(settings, candidate, grabber, 2); };
    // The item type is spelled out because it cannot be deduced from a lambda passed as a
    // std::function.
    for (size_t writer = 0; writer < script.writers.size(); ++writer)
        CutDown<KivReplay::Operation>(
            script, [writer](KivReplay::Script& s) -> std::vector<KivReplay::Operation>& { return s.writers[writer]; },
            fails);
    // Doable runs on these candidates too, so dropping an item also drops the operations that
    // needed it, and the writers may get shorter still.
    CutDown<std::string>(
        script, [](KivReplay::Script& s) -> std::vector<std::string>& { return s.before; }, fails);
    PlainNames(script, fails);
    std::string kept = "/tmp/kiv-replay-" + std::to_string(settings.seed) + "-minimal.script";
    if (KivTest::WriteFile(kept, ScriptFile(script))) std::printf("script: %s (--script to run it)\n", kept.c_str());
    std::printf("before:\n");
    for (const std::string& item : script.before) std::printf("  %s,\n", Literal(item).c_str());
    for (size_t writer = 0; writer < script.writers.size(); ++writer) {
        std::printf("writer %zu:\n", writer);
        // A fill of 0 is left out of the printed operation. The temporary string behind c_str()
        // lives until the printf call is over.
        for (const KivReplay::Operation& operation : script.writers[writer])
            std::printf("  {Action::%s, %s, %s%s},\n", kActions[static_cast<int>(operation.action)],
                        Literal(operation.path).c_str(), Literal(operation.other).c_str(),
                        operation.fill ? (", " + std::to_string(operation.fill)).c_str() : "");
    }
    // One more run of the final script, for its full report. Its verdict does not change the exit
    // status.
    RunResult last = KivReplay::RunScript(settings, script, grabber, true);
    std::printf("%s\n", last.report.c_str());
    return 0;
}

// Returns the exit status for a wrong command line, so callers can return its result directly; 2
// keeps it apart from 1, which stands for a failed run or a missing requirement.
int Usage() {
    std::fprintf(stderr,
                 "usage: kiv_replay_seeds [--seeds N] [--first S] [--operations N] [--merges] [--without-root]\n"
                 "       kiv_replay_seeds --seed S [--fs tmpfs|ext4|xfs|btrfs|btrfssubvolume|btrfsnested|overlay|bindfs] "
                 "[--writers K] [--paused|--overflow] [--after-loss] [--operations N] "
                 "[--merges] [--without-root] [--verbose] [--minimize]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    RunSettings one;
    bool single = false, verbose = false, minimize = false;
    std::string scriptPath;
    uint64_t first = 1;
    int seeds = 40;  // of each of the 12 kinds of run
    // Kept apart from `one` because it applies both to a single run and to every kind in the
    // sweep.
    int operations = one.operationsPerWriter;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Null for the last argument, so an option that needs a value and has none falls through
        // to the usage text.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--seed" && value) {
            single = true;
            one.seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (option == "--fs" && value) {
            const std::string type = argv[++i];
            bool known = false;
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
        } else if (option == "--script" && value) {
            // A script file means a single run by itself, with no --seed needed; the seed then
            // stays at its default unless given.
            single = true;
            scriptPath = argv[++i];
        } else if (option == "--minimize") {
            minimize = true;
        } else if (option == "--without-root") {
            one.withoutRoot = true;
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
    // Checked after the options, so a wrong command line gets the usage text without root too.
    if (geteuid() != 0) {
        std::fprintf(stderr, "needs root: the grabber's fanotify marks need CAP_SYS_ADMIN\n");
        return 1;
    }
    // The replacement below keeps the directory and changes the program's name. Without a slash,
    // rfind gives npos, which plus 1 wraps to 0, leaving the bare name.
    std::string grabber = KivFileEvent::GrabberClient::GrabberBesideThisProgram();
    // Run as uid 65534 by the program beside it, on trees of that user's.
    if (one.withoutRoot) grabber = grabber.substr(0, grabber.rfind('/') + 1) + "kiv_grabber_without_root";
    std::string error;
    // Comes before the minimizing, the single run and the sweep alike, since each of them sets up
    // filesystems.
    if (!KivTest::EnterPrivateMountNamespace(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    one.operationsPerWriter = operations;
    if (single && minimize) return Minimize(one, grabber, scriptPath);
    if (single) {
        KivReplay::Script script;
        if (!scriptPath.empty() && !ReadScriptFile(scriptPath, script)) return Usage();
        RunResult result = scriptPath.empty() ? KivReplay::Run(one, grabber, verbose)
                                              : KivReplay::RunScript(one, script, grabber, verbose);
        const char* verdict = result.verdict == Verdict::Same      ? "replays to the real tree"
                              : result.verdict == Verdict::Dropped ? "reported a loss; replays without fault up to it"
                                                                   : "FAILED";
        std::printf("%s\n%s: %s, %zu events\n", result.report.c_str(), KivReplay::Describe(one).c_str(), verdict,
                    result.events);
        // A reported loss exits with 0: the grabber said that events were missing, and what came
        // before replayed.
        return result.verdict == Verdict::Differs ? 1 : 0;
    }

    std::vector<Tally> tallies;
    // Filesystem, writers and pausing come from the kind itself. Of the command line, only the
    // operation count, merges and running without root carry over to the sweep.
    for (const RunSettings& kind : KivReplay::KindsOfRun()) {
        Tally tally;
        tally.kind = kind;
        tally.kind.operationsPerWriter = operations;
        tally.kind.merges = one.merges;
        tally.kind.withoutRoot = one.withoutRoot;
        tallies.push_back(tally);
    }
    // Seeds on the outside, kinds on the inside, so a sweep stopped early has covered the kinds
    // about evenly.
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
            // Into a pipe or file, stdout is buffered in blocks; flushing after each run shows a
            // failure at once and keeps it if the sweep is cut short.
            std::fflush(stdout);
        }
    }
    int runs = 0, failures = 0;
    // The last seed is included: 3 seeds from 5 are 5 to 7. The casts give printf the exact type
    // that %llu expects.
    std::printf("\nseeds %llu to %llu, %d operations per writer\n", static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(first + seeds - 1), operations);
    std::printf("%-15s %-11s %-8s %6s %6s %8s %7s %9s  failing seeds\n", "fs", "grabber", "writers", "runs", "same",
                "dropped", "failed", "events");
    for (const Tally& tally : tallies) {
        std::string failing;
        for (uint64_t seed : tally.failed) failing += " " + std::to_string(seed);
        // Overflow is asked first because the grabber is stopped in those runs as well, and
        // "paused" would hide the difference.
        std::printf("%-15s %-11s %-8d %6d %6d %8d %7zu %9zu %s\n",
                    KivTest::FilesystemKindType(tally.kind.filesystem).c_str(),
                    tally.kind.overflow ? "overflow"
                    : tally.kind.paused ? "paused"
                                        : "full speed",
                    tally.kind.writers, tally.runs, tally.same, tally.dropped, tally.failed.size(), tally.events,
                    failing.c_str());
        runs += tally.runs;
        // Only faults count towards the exit status; dropped runs show in their column alone.
        failures += static_cast<int>(tally.failed.size());
    }
    std::printf("%d runs, %d failed\n", runs, failures);
    return failures == 0 ? 0 : 1;
}
