// The translator without fanotify: kernel events in, records out, on a small
// in-memory filesystem that stands in for the disk.
#include <gtest/gtest.h>

#include <sys/fanotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ChangeTranslator.h"
#include "KernelRecordReader.h"

namespace KivFileEvent {
namespace {

constexpr int32_t kOwnPid = 1;
constexpr int32_t kOtherPid = 7;
constexpr int64_t kSecond = 1000000000;

FileHandleKey Key(const std::string& id) {
    return MakeFileHandleKey(FilesystemId("fsid0001"), 1, reinterpret_cast<const unsigned char*>(id.data()),
                             static_cast<uint32_t>(id.size()));
}

// Directories by id: their parent's id and their name, as they are "now";
// files by their directory's id and name.
class FakeDisk : public TreeSource {
public:
    void Directory(const std::string& id, const std::string& parent, const std::string& name) {
        entries_[id] = {parent, name};
    }
    void File(const std::string& parent, const std::string& name) { files_.insert({parent, name}); }
    void RemoveFile(const std::string& parent, const std::string& name) { files_.erase({parent, name}); }
    void Walk(const FileHandleKey& top, DirectoryMap& directories, const WatchedPaths& watches) override {
        WalkFront front;
        front.pending.push_back({top, false});
        WalkTree(front, directories, watches, nullptr, nullptr, SIZE_MAX);
    }
    bool WalkAndList(const FileHandleKey& top, DirectoryMap& directories, const WatchedPaths& watches,
                     const FoundEntries& found, std::vector<FileHandleKey>& leftToRename) override {
        WalkFront front;
        front.pending.push_back({top, false});
        return WalkTree(front, directories, watches, &found, &leftToRename, SIZE_MAX);
    }
    void WalkOn(WalkFront& front, DirectoryMap& directories, const WatchedPaths& watches, size_t budget) override {
        WalkTree(front, directories, watches, nullptr, nullptr, budget);
    }
    std::vector<FileHandleKey> MountRoots() override { return {Key("root")}; }

    void WalkAll(DirectoryMap& directories, const WatchedPaths& watches) override {
        Walk(Key("root"), directories, watches);
    }
    PlaceFound LearnPlace(const FileHandleKey& directory, DirectoryMap& directories, const WatchedPaths& watches,
                          std::vector<FileHandleKey>& learned) override {
        ++lookups;
        for (const std::string& id : unsure)
            if (Key(id) == directory) return PlaceFound::Unsure;
        // The way up to the root, by the directories as they are now.
        std::vector<std::pair<std::string, std::string>> way;  // id, name, from the directory up
        std::string id;
        for (const auto& entry : entries_)
            if (Key(entry.first) == directory) id = entry.first;
        while (!id.empty() && id != "root") {
            auto found = entries_.find(id);
            if (found == entries_.end()) return PlaceFound::Nowhere;
            way.emplace_back(id, found->second.second);
            id = found->second.first;
        }
        if (id != "root") return PlaceFound::Nowhere;
        std::vector<DirectoryMap::BuiltPath> paths;
        Relevance ignored;
        directories.PathsOf(Key("root"), paths, ignored);
        if (paths.empty()) return PlaceFound::Nowhere;
        std::string path = paths[0].path;
        for (auto step = way.rbegin(); step != way.rend(); ++step) path = JoinPath(path, step->second);
        if (watches.Of(path) == Relevance::Outside) return PlaceFound::Nowhere;
        std::string parent = "root";
        for (auto step = way.rbegin(); step != way.rend(); ++step) {
            if (!directories.Knows(Key(step->first))) learned.push_back(Key(step->first));
            directories.LearnWalked(Key(step->first), Key(parent), step->second);
            parent = step->first;
        }
        return PlaceFound::Learned;
    }
    std::vector<std::string> Ids() const {
        std::vector<std::string> ids;
        for (const auto& entry : entries_) ids.push_back(entry.first);
        return ids;
    }
    uint64_t DeviceOf(const FilesystemId&) override { return 42; }
    // What a name holds: a directory by its id, else taken to be as the event says.
    bool EntryHolds(const FileHandleKey& directory, const std::string& name, const FileHandleKey& object) override {
        for (const auto& entry : entries_)
            if (Key(entry.first) == object) return Key(entry.second.first) == directory && entry.second.second == name;
        return true;
    }
    bool EntryMissing(const FileHandleKey& directory, const std::string& name) override {
        for (const auto& entry : missing)
            if (Key(entry.first) == directory && entry.second == name) return true;
        return false;
    }
    bool HearsByDirectory(const FilesystemId&) override { return byDirectory; }

    bool byDirectory = false;  // heard by marks on its directories: a directory made is walked
    int walks = 0;
    int lookups = 0;
    std::set<std::string> unsure;  // directories whose place cannot be told by their handle
    std::set<std::string> unlistable;  // directories that cannot be opened now (not gone)
    std::set<std::pair<std::string, std::string>> missing;  // names the disk shows nothing at now

private:
    bool WalkTree(WalkFront& front, DirectoryMap& directories, const WatchedPaths& watches, const FoundEntries* found,
                  std::vector<FileHandleKey>* leftToRename, size_t budget) {
        bool whole = true;
        for (size_t done = 0; done < budget && !front.Done();) {
            FileHandleKey key = front.pending.back().key;
            front.pending.pop_back();
            if (front.once && !directories.FirstListing(key)) continue;
            ++done;
            bool listable = true;
            for (const std::string& id : unlistable) listable = listable && Key(id) != key;
            if (!listable) {
                whole = false;
                continue;
            }
            std::vector<DirectoryMap::BuiltPath> paths;
            Relevance ignored;
            directories.PathsOf(key, paths, ignored);
            std::vector<FoundEntry> listed;
            for (const auto& entry : entries_) {
                if (Key(entry.second.first) != key) continue;
                bool counts = false;
                for (const auto& built : paths)
                    counts = counts || watches.OfEntry(built.path, watches.Of(built.path), entry.second.second) !=
                                           Relevance::Outside;
                if (!counts) continue;
                if (found) {
                    if (directories.ElsewhereInWatch(Key(entry.first), key, entry.second.second)) {
                        leftToRename->push_back(Key(entry.first));
                        continue;
                    }
                    directories.Place(Key(entry.first), key, entry.second.second);
                    listed.push_back({entry.second.second, true, Key(entry.first)});
                } else {
                    directories.LearnWalked(Key(entry.first), key, entry.second.second);
                }
                front.pending.push_back({Key(entry.first), false});
            }
            for (const auto& file : files_)
                if (found && Key(file.first) == key) listed.push_back({file.second, false, FileHandleKey()});
            if (found && !listed.empty()) (*found)(key, listed);
        }
        ++walks;
        return whole;
    }

    std::map<std::string, std::pair<std::string, std::string>> entries_;
    std::set<std::pair<std::string, std::string>> files_;
};

KernelChange Entry(uint64_t mask, const std::string& directory, const std::string& name,
                   const std::string& target = "") {
    KernelChange change;
    change.mask = mask;
    change.pid = kOtherPid;
    change.directory = Key(directory);
    change.name = name;
    if (!target.empty()) change.target = Key(target);
    return change;
}
KernelChange MakeDir(const std::string& directory, const std::string& name, const std::string& id) {
    return Entry(FAN_CREATE | FAN_ONDIR, directory, name, id);
}
KernelChange RemoveDir(const std::string& directory, const std::string& name, const std::string& id) {
    return Entry(FAN_DELETE | FAN_ONDIR, directory, name, id);
}
KernelChange Touch(const std::string& directory, const std::string& name) {
    return Entry(FAN_CREATE, directory, name, "file-" + name);
}
KernelChange Move(const std::string& from, const std::string& oldName, const std::string& to,
                  const std::string& newName, const std::string& directoryId = "") {
    KernelChange change;
    change.mask = FAN_RENAME | (directoryId.empty() ? 0 : FAN_ONDIR);
    change.pid = kOtherPid;
    change.oldDirectory = Key(from);
    change.oldName = oldName;
    change.newDirectory = Key(to);
    change.newName = newName;
    change.target = Key(directoryId.empty() ? "file-" + oldName : directoryId);
    return change;
}
// The kernel leaves out the side of a rename whose directory has no mark
// (directory marks): the old one, or else the new one.
KernelChange Unmarked(KernelChange change, bool oldSide) {
    if (oldSide) {
        change.oldDirectory = FileHandleKey();
        change.oldName.clear();
    } else {
        change.newDirectory = FileHandleKey();
        change.newName.clear();
    }
    return change;
}
KernelChange Overflow() {
    KernelChange change;
    change.mask = FAN_Q_OVERFLOW;
    return change;
}
KernelChange Own(KernelChange change) {
    change.pid = kOwnPid;
    return change;
}

// Takes every record: "0 /m/w/a", "3 /m/w/d/ /m/w/e/", "999".
std::vector<std::string> TakeRendered(KernelRecordBuffer& records) {
    std::vector<char> bytes(1 << 20);
    bool tooSmall = false;
    size_t length = records.Take(bytes.data(), bytes.size(), tooSmall);
    std::vector<KivFileEventTest::Record> parsed;
    std::string error;
    EXPECT_TRUE(KivFileEventTest::ReadRecords(bytes.data(), length, parsed, error)) << error;
    std::vector<std::string> lines;
    for (const auto& record : parsed) {
        std::string line = std::to_string(record.type);
        for (const auto& file : record.files) {
            line += " " + file.path + ((file.mode & S_IFMT) == S_IFDIR ? "/" : "");
            EXPECT_EQ(file.dev, 42u);
            EXPECT_EQ(file.mode & ~S_IFMT, 0u);
        }
        lines.push_back(line);
    }
    return lines;
}

// Each walk holds what follows until a read begun after it finds the queue
// empty: reads enough for the walks a case's changes begin.
void ReadPastEveryWalk(ChangeTranslator& translator) {
    for (int read = 0; read < 3; ++read) {
        translator.ReadStarted();
        translator.QueueDrained();
    }
}

// A mount of the fake filesystem at /m, the watch /m/w, and the translator.
class Translator : public ::testing::Test {
protected:
    void SetUp() override {
        disk.Directory("w", "root", "w");
        disk.Directory("out", "root", "out");
        watches.Add("/m/w", true);
        directories.SetMountPaths(Key("root"), {{"/m", {}, 1}});
    }

    // The walk of a watch being added, read past at once.
    void Start() {
        translator.LearnTrees({Key("root")}, watches, now);
        Drain();
    }
    void Drain() {
        translator.ReadStarted();
        translator.QueueDrained();
    }
    void Add(KernelChange change) {
        change.receivedAt = now;
        translator.Add(std::move(change));
    }

    std::vector<std::string> Taken() { return TakeRendered(records); }

    FakeDisk disk;
    WatchedPaths watches;
    DirectoryMap directories{watches};
    KernelRecordBuffer records;
    HoldLimits limits{100, 2 * kSecond};
    ChangeTranslator translator{directories, watches, disk, records, kOwnPid, limits};
    int64_t now = 10 * kSecond;
};

using Lines = std::vector<std::string>;

struct Case {
    const char* name;
    std::vector<std::vector<std::string>> before;  // directories on disk: id, parent id, name
    std::vector<KernelChange> changes;
    Lines expected;
};

TEST_F(Translator, EventsInOrderGiveThePathsOfTheirTime) {
    std::vector<Case> cases = {
        {"a file made in the watched directory", {}, {Touch("w", "a")}, {"0 /m/w/a"}},
        {"nothing outside the watched tree", {{"x", "out", "x"}}, {Touch("out", "a"), Touch("x", "b")}, {}},
        {"a directory older than the watch, then moved",
         {{"A", "w", "A"}},
         {Touch("A", "f"), Move("w", "A", "w", "B", "A"), Touch("A", "g")},
         {"0 /m/w/A/f", "3 /m/w/A/ /m/w/B/", "0 /m/w/B/g"}},
        {"a directory moved into its former child",
         {{"A", "w", "A"}, {"E", "A", "E"}, {"B", "w", "B"}},
         {Move("A", "E", "B", "d0", "E"), Move("w", "A", "E", "x", "A"), Touch("A", "f")},
         {"3 /m/w/A/E/ /m/w/B/d0/", "3 /m/w/A/ /m/w/B/d0/x/", "0 /m/w/B/d0/x/f"}},
        {"a name is only a name",
         {{"d", "w", "d (deleted)"}},
         {Touch("d", "f"), RemoveDir("w", "d (deleted)", "d"), Touch("d", "late")},
         {"0 /m/w/d (deleted)/f", "1 /m/w/d (deleted)/", "0 /m/w/d (deleted)/late"}},
        {"made, used and removed while watching",
         {},
         {MakeDir("w", "n", "n"), MakeDir("n", "m", "m"), Touch("m", "z"), RemoveDir("n", "m", "m"),
          RemoveDir("w", "n", "n")},
         {"7 /m/w/n/", "7 /m/w/n/m/", "0 /m/w/n/m/z", "1 /m/w/n/m/", "1 /m/w/n/"}},
        {"moved out: a removal, and nothing of it after",
         {{"Y", "w", "Y"}},
         {Move("w", "Y", "out", "Y", "Y"), Touch("Y", "f"), Move("w", "gone", "out", "gone")},
         {"1 /m/w/Y/", "1 /m/w/gone"}},
        {"the watched directory itself moves and a new one takes its name",
         {},
         {Move("root", "w", "root", "w2", "w"), Touch("w", "lost"), MakeDir("root", "w", "w-new"), Touch("w-new", "f")},
         // A rename to where nothing is watched reads as a removal, which the watch list reports alike.
         {"1 /m/w/", "7 /m/w/", "0 /m/w/f"}},
        {"a directory the stream moves into its own tree: the places are wrong, and read as dropped",
         {{"A", "w", "A"}, {"E", "A", "E"}},
         {Move("w", "A", "E", "x", "A")},
         {"999"}},
        {"a file the stream moves onto the name of its own directory's parent: the same",
         {{"A", "w", "A"}, {"E", "A", "E"}},
         {Move("E", "f", "w", "A")},
         {"999"}},
        {"a file moved in from a directory without a mark, and out to one: created, deleted",
         {},
         {Unmarked(Move("x", "a", "w", "a"), true), Unmarked(Move("w", "a", "x", "a"), false)},
         {"0 /m/w/a", "1 /m/w/a"}},
        {"a directory moved out past a directory without a mark, and one moved in: deleted, created",
         {{"Y", "w", "Y"}},
         {Unmarked(Move("w", "Y", "x", "Y", "Y"), false), Unmarked(Move("x", "Z", "w", "Z", "Z"), true)},
         {"1 /m/w/Y/", "7 /m/w/Z/"}},
        {"this process's own directories are placed but not reported",
         {},
         {Own(MakeDir("w", "own", "own")), Touch("own", "f"), Own(Touch("own", "g"))},
         {"0 /m/w/own/f"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDisk caseDisk = disk;
        for (const auto& dir : c.before) caseDisk.Directory(dir[0], dir[1], dir[2]);
        WatchedPaths caseWatches;
        caseWatches.Add("/m/w", true);
        DirectoryMap caseDirectories(caseWatches);
        caseDirectories.SetMountPaths(Key("root"), {{"/m", {}, 1}});
        KernelRecordBuffer caseRecords;
        ChangeTranslator caseTranslator(caseDirectories, caseWatches, caseDisk, caseRecords, kOwnPid, limits);
        caseTranslator.LearnTrees({Key("root")}, caseWatches, now);
        caseTranslator.ReadStarted();
        caseTranslator.QueueDrained();
        size_t known = caseDirectories.DirectoryCount();
        for (KernelChange change : c.changes) caseTranslator.Add(change);
        Lines got = TakeRendered(caseRecords);
        EXPECT_EQ(got, c.expected);
        // What lies outside is never learned.
        if (c.expected.empty()) {
            EXPECT_EQ(caseDirectories.DirectoryCount(), known);
        }
    }
}

// A tree moved in is walked when its move is read, which may be long after:
// its parts may have moved on since. The walk is told at once, right after
// the tree's own record; the events read after it are held until the queue
// is read past the walk, and then written only where they tell the reader
// something the walk did not.
TEST_F(Translator, ATreeMovedInIsToldWholeAndWhatIsHeldBehindItsWalkFitsIt) {
    Start();
    // Now, on disk: out/X moved to w/X, and X's S since renamed to T.
    disk.Directory("X", "w", "X");
    disk.Directory("S", "X", "T");
    disk.File("S", "f");
    translator.ReadStarted();
    Add(Move("out", "X", "w", "X", "X"));
    Add(Touch("S", "f"));
    EXPECT_TRUE(translator.Holding());
    EXPECT_EQ(Taken(), Lines({"7 /m/w/X/", "7 /m/w/X/T/", "0 /m/w/X/T/f"}));
    Add(Move("X", "S", "X", "T", "S"));
    Add(Touch("S", "g"));
    // The read that found the queue empty began before the walk: not yet.
    translator.QueueDrained();
    EXPECT_TRUE(translator.Holding());
    Drain();
    EXPECT_FALSE(translator.Holding());
    // f and the rename are in what was told; g came after the walk.
    EXPECT_EQ(Taken(), Lines({"0 /m/w/X/T/g"}));
}

// A write through a '#' name that the disk no longer shows waits for what
// follows to tell whether the name was real. A rename into a tree told whole
// that brings something else to that name ends the wait first, as any other
// rename does: after it the write would read as one to the newcomer.
TEST_F(Translator, AWriteWaitingAtANameGoesOutBeforeARenameIntoAToldTreeBringsAnotherThere) {
    Start();
    disk.Directory("X", "w", "X");
    disk.File("X", "#7");
    translator.ReadStarted();
    Add(Move("out", "X", "w", "X", "X"));
    EXPECT_EQ(Taken(), Lines({"7 /m/w/X/", "0 /m/w/X/#7"}));
    // Then #7 was written, and exchanged with a directory from beside the watch.
    disk.RemoveFile("X", "#7");
    disk.missing.insert({"X", "#7"});
    disk.Directory("D", "X", "#7");
    Add(Entry(FAN_MODIFY, "X", "#7", "file-#7"));
    Add(Move("out", "D0", "X", "#7", "D"));
    Add(Move("X", "#7", "out", "D0"));
    Drain();
    Drain();
    EXPECT_FALSE(translator.Holding());
    EXPECT_EQ(Taken(), Lines({"4 /m/w/X/#7", "7 /m/w/X/#7/"}));
}

// Under directory marks the kernel names only the marked side of a rename.
// A directory moved in arrives with what it holds, told whole; one moved out
// is deleted, and what its directories, still marked, hear later is not
// told. Where a walk since the rename may have found it inside the watched
// trees after all, that is not sure, and reads as dropped.
TEST_F(Translator, ADirectoryMovedPastADirectoryWithoutAMarkIsToldWhereThatIsSure) {
    struct Moves {
        const char* name;
        std::vector<std::vector<std::string>> before;  // directories on disk when the watch is added
        std::vector<std::vector<std::string>> now;     // and after the changes
        std::vector<KernelChange> changes;
        Lines expected;
    };
    const std::vector<Moves> cases = {
        {"moved in, with what it holds",
         {},
         {{"Z", "w", "Z"}, {"S", "Z", "S"}},
         {Unmarked(Move("x", "Z", "w", "Z", "Z"), true)},
         {"7 /m/w/Z/", "7 /m/w/Z/S/", "0 /m/w/Z/S/f"}},
        {"moved out: what its directories hear after is not told",
         {{"Y", "w", "Y"}, {"S", "Y", "S"}},
         {{"Y", "x", "Y"}, {"S", "Y", "T"}},
         {Unmarked(Move("w", "Y", "x", "Y", "Y"), false), Touch("S", "f"), Move("Y", "S", "Y", "T", "S"),
          MakeDir("S", "d", "d")},
         {"1 /m/w/Y/"}},
        {"moved out, changed while away, moved back in: told as it is, not as the map last knew it",
         {{"Y", "w", "Y"}, {"S", "Y", "S"}},
         {{"Y", "w", "back"}, {"S", "Y", "T"}},
         {Unmarked(Move("w", "Y", "x", "Y", "Y"), false), Move("Y", "S", "Y", "T", "S"),
          Unmarked(Move("x", "Y", "w", "back", "Y"), true)},
         {"1 /m/w/Y/", "7 /m/w/back/", "7 /m/w/back/T/", "0 /m/w/back/T/f"}},
        {"exchanged with a directory beside the watch, the inside one first",
         {{"A", "w", "n"}},
         {{"A", "x", "n"}, {"B", "w", "n"}},
         {Unmarked(Move("w", "n", "x", "n", "A"), false), Unmarked(Move("x", "n", "w", "n", "B"), true)},
         {"1 /m/w/n/", "7 /m/w/n/"}},
        {"exchanged with a directory beside the watch, the outside one first",
         {{"A", "w", "n"}},
         {{"A", "x", "n"}, {"B", "w", "n"}},
         {Unmarked(Move("x", "n", "w", "n", "B"), true), Unmarked(Move("w", "n", "x", "n", "A"), false)},
         {"7 /m/w/n/"}},
        {"a file in a tree told whole exchanged with one beside the watch, the outside one first, then removed",
         {},
         {{"n", "w", "n"}},
         {MakeDir("w", "n", "n"), Touch("n", "f"), Unmarked(Move("x", "g", "n", "f"), true),
          Unmarked(Move("n", "f", "x", "g"), false), Entry(FAN_DELETE, "n", "f")},
         {"7 /m/w/n/", "0 /m/w/n/f", "0 /m/w/n/f", "1 /m/w/n/f"}},
        {"moved out and back in behind a walk, then renamed: what its directory heard while away is not told",
         {{"S", "w", "d"}},
         {{"m", "w", "m"}, {"S", "w", "e"}},
         {Unmarked(Move("w", "d", "x", "d", "S"), false), MakeDir("w", "m", "m"), Touch("S", "f"),
          Unmarked(Move("x", "d", "w", "c", "S"), true), Move("w", "c", "w", "e", "S")},
         {"1 /m/w/d/", "7 /m/w/m/", "7 /m/w/c/", "0 /m/w/c/f", "3 /m/w/c/ /m/w/e/"}},
        {"moved into a directory made in the watch and not marked yet, whose walk found it: dropped",
         {{"Y", "w", "Y"}},
         {{"n", "w", "n"}, {"Y", "n", "Y"}},
         {MakeDir("w", "n", "n"), Unmarked(Move("w", "Y", "n", "Y", "Y"), false)},
         {"7 /m/w/n/", "999"}},
        {"moved in to where a walk had found it, its name taken since: told again, as the walk finds it now",
         {},
         {{"n", "w", "n"}, {"S", "n", "c"}},
         {MakeDir("w", "n", "n"), MakeDir("n", "L", "L"), Move("n", "L", "n", "c", "L"),
          Unmarked(Move("x", "c", "n", "c", "S"), true)},
         {"7 /m/w/n/", "7 /m/w/n/c/", "0 /m/w/n/c/f", "7 /m/w/n/L/", "3 /m/w/n/L/ /m/w/n/c/", "7 /m/w/n/c/",
          "0 /m/w/n/c/f"}},
        {"moved in where a walk had found it elsewhere in the watch: dropped",
         {},
         {{"n", "w", "n"}, {"Z", "n", "Z"}},
         {MakeDir("w", "n", "n"), Unmarked(Move("n", "Z", "w", "Z", "Z"), true),
          Unmarked(Move("w", "Z", "n", "Z", "Z"), false)},
         {"7 /m/w/n/", "7 /m/w/n/Z/", "999"}},
    };
    for (const Moves& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDisk caseDisk = disk;
        caseDisk.byDirectory = true;
        for (const auto& dir : c.before) caseDisk.Directory(dir[0], dir[1], dir[2]);
        WatchedPaths caseWatches;
        caseWatches.Add("/m/w", true);
        DirectoryMap caseDirectories(caseWatches);
        caseDirectories.SetMountPaths(Key("root"), {{"/m", {}, 1}});
        KernelRecordBuffer caseRecords;
        ChangeTranslator caseTranslator(caseDirectories, caseWatches, caseDisk, caseRecords, kOwnPid, limits);
        caseTranslator.LearnTrees({Key("root")}, caseWatches, now);
        caseTranslator.ReadStarted();
        caseTranslator.QueueDrained();
        for (const auto& dir : c.now) caseDisk.Directory(dir[0], dir[1], dir[2]);
        if (!c.now.empty()) caseDisk.File("S", "f");
        caseTranslator.ReadStarted();
        for (KernelChange change : c.changes) {
            change.receivedAt = now;
            caseTranslator.Add(change);
        }
        ReadPastEveryWalk(caseTranslator);
        EXPECT_EQ(TakeRendered(caseRecords), c.expected);
    }
}

// A directory moved out that stands where it left once the queue reads
// empty, with no event of its coming back: the kernel merged that rename
// into an identical one still queued. Read as dropped, and what was written
// since it left is taken back.
TEST_F(Translator, ADirectoryMovedOutThatStandsWhereItLeftReadsAsDropped) {
    disk.Directory("Y", "w", "Y");
    Start();
    translator.ReadStarted();
    Add(Unmarked(Move("w", "Y", "x", "Y", "Y"), false));
    Add(Touch("w", "a"));
    Drain();
    EXPECT_TRUE(translator.Checking());
    Drain();
    EXPECT_EQ(Taken(), Lines({"999"}));
}

// A directory of an arriving tree that cannot be listed (open_by_handle_at
// fails now and then under load) would leave what it holds untold, and its
// later changes naming files the reader never had: one dropped record comes
// right after what the walk could tell, before anything read after it, and
// the trees are learned again.
TEST_F(Translator, ATreeMovedInWithADirectoryThatCannotBeListedReadsAsDropped) {
    Start();
    disk.Directory("X", "w", "X");
    disk.Directory("S", "X", "S");
    disk.File("S", "f");
    disk.unlistable.insert("S");
    translator.ReadStarted();
    Add(Move("out", "X", "w", "X", "X"));
    Add(Entry(FAN_DELETE, "S", "f"));
    Drain();
    // What the walk told may be taken back with the loss; nothing else comes first.
    Lines taken = Taken();
    auto dropped = std::find(taken.begin(), taken.end(), "999");
    ASSERT_NE(dropped, taken.end()) << ::testing::PrintToString(taken);
    for (auto before = taken.begin(); before != dropped; ++before)
        EXPECT_TRUE(*before == "7 /m/w/X/" || *before == "7 /m/w/X/S/") << ::testing::PrintToString(taken);

    // Listed whole, the same tree reads as no loss.
    disk.unlistable.clear();
    Drain();
    Taken();
    disk.Directory("Y", "w", "Y");
    disk.Directory("T", "Y", "T");
    disk.File("T", "g");
    translator.ReadStarted();
    Add(Move("out", "Y", "w", "Y", "Y"));
    Drain();
    Lines whole = Taken();
    EXPECT_EQ(std::count(whole.begin(), whole.end(), "999"), 0) << ::testing::PrintToString(whole);
    EXPECT_NE(std::find(whole.begin(), whole.end(), "0 /m/w/Y/T/g"), whole.end()) << ::testing::PrintToString(whole);
}

// What the reader is told of an arriving tree, replayed onto the listing it
// had, gives the tree as it is, whatever the walk found moved on already.
// Each case: the disk as the walk finds it (the changes all done by then),
// the events, and what the records leave a reader with.
TEST_F(Translator, AnArrivingTreeAndTheEventsBehindItsWalkReplayToTheDisk) {
    struct ArrivalCase {
        const char* name;
        std::vector<std::vector<std::string>> directories;  // id, parent id, name, as the walk finds them
        std::vector<std::vector<std::string>> files;        // parent id, name
        std::vector<KernelChange> changes;
        Lines expected;
    };
    std::vector<ArrivalCase> cases = {
        {"a change below a tree moved in, then a part of it moved on",
         // out/D/S/T, moved in as w/D; then f made in T and D/S moved to w/S2.
         {{"D", "w", "D"}, {"S", "w", "S2"}, {"T", "S", "T"}},
         {{"T", "f"}},
         {Move("out", "D", "w", "D", "D"), Touch("T", "f"), Move("D", "S", "w", "S2", "S")},
         {"7 /m/w/D/", "7 /m/w/S2/", "7 /m/w/S2/T/", "0 /m/w/S2/T/f"}},
        {"what the walk found gone reads as made and removed",
         {{"D", "w", "D"}},
         {{"D", "kept"}},
         {Move("out", "D", "w", "D", "D"), Touch("D", "gone"), Entry(FAN_DELETE, "D", "gone", "file-gone"),
          Touch("D", "kept")},
         {"7 /m/w/D/", "0 /m/w/D/kept", "0 /m/w/D/gone", "1 /m/w/D/gone"}},
        {"a directory made below it and moved on before the walk",
         {{"D", "w", "D"}, {"n", "D", "m"}},
         {{"n", "a"}},
         {Move("out", "D", "w", "D", "D"), MakeDir("D", "n", "n"), Touch("n", "a"), Move("D", "n", "D", "m", "n")},
         // The walk found n at m with a; the reader's copy follows n as the events go.
         {"7 /m/w/D/", "7 /m/w/D/m/", "0 /m/w/D/m/a", "3 /m/w/D/m/ /m/w/D/n/", "3 /m/w/D/n/ /m/w/D/m/"}},
        {"a watched directory moved into the tree that arrived",
         {{"D", "w", "D"}, {"Y", "D", "Y"}},
         {{"Y", "y"}},
         {Move("out", "D", "w", "D", "D"), Move("w", "Y", "D", "Y", "Y")},
         // The walk found Y in D already; the reader has it where it was, and its rename tells.
         {"7 /m/w/D/", "3 /m/w/Y/ /m/w/D/Y/"}},
    };
    for (const ArrivalCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDisk caseDisk = disk;
        caseDisk.Directory("Y", "w", "Y");
        WatchedPaths caseWatches;
        caseWatches.Add("/m/w", true);
        DirectoryMap caseDirectories(caseWatches);
        caseDirectories.SetMountPaths(Key("root"), {{"/m", {}, 1}});
        KernelRecordBuffer caseRecords;
        ChangeTranslator caseTranslator(caseDirectories, caseWatches, caseDisk, caseRecords, kOwnPid, limits);
        caseTranslator.LearnTrees({Key("root")}, caseWatches, now);
        caseTranslator.ReadStarted();
        caseTranslator.QueueDrained();
        for (const auto& dir : c.directories) caseDisk.Directory(dir[0], dir[1], dir[2]);
        for (const auto& file : c.files) caseDisk.File(file[0], file[1]);
        caseTranslator.ReadStarted();
        for (KernelChange change : c.changes) caseTranslator.Add(change);
        caseTranslator.QueueDrained();
        ReadPastEveryWalk(caseTranslator);
        EXPECT_EQ(TakeRendered(caseRecords), c.expected);
    }
}

// The kernel merges a rename into an identical one still queued: mv A B;
// mv B A; mv A B can read as two, and the stream then puts A where it is
// not. Once the queue reads empty, and again after one more read (a rename
// made meanwhile shows on disk before its event is read), the lookup finds
// it: what was written from the first such rename on is taken back, one
// dropped record stands for it, and the trees are learned again.
TEST_F(Translator, ADirectoryTheStreamPutsWhereItIsNotReadsAsDropped) {
    disk.Directory("A", "w", "A");
    Start();
    disk.Directory("A", "w", "B");  // where the three renames leave it
    translator.ReadStarted();
    Add(Move("w", "A", "w", "B", "A"));
    Add(Move("w", "B", "w", "A", "A"));
    Add(Touch("A", "f"));
    translator.QueueDrained();
    EXPECT_TRUE(translator.Checking());
    Drain();
    EXPECT_FALSE(translator.Checking());
    EXPECT_EQ(translator.MergesFound(), 1u);
    Drain();
    Add(Touch("A", "g"));
    EXPECT_EQ(Taken(), Lines({"999", "0 /m/w/B/g"}));

    // A rename made after the read: the second look finds it where its event says.
    disk.Directory("A", "w", "C");
    Add(Move("w", "B", "w", "D", "A"));
    translator.ReadStarted();
    translator.QueueDrained();
    EXPECT_TRUE(translator.Checking());
    Add(Move("w", "D", "w", "C", "A"));
    Drain();
    EXPECT_FALSE(translator.Checking());
    EXPECT_EQ(translator.MergesFound(), 1u);
    EXPECT_EQ(Taken(), Lines({"3 /m/w/B/ /m/w/D/", "3 /m/w/D/ /m/w/C/"}));
}

TEST_F(Translator, AHoldEndsAtItsTimeBoundOrItsSizeBound) {
    Start();
    disk.Directory("X", "w", "X");
    Add(Move("out", "X", "w", "X", "X"));
    Add(Touch("X", "f"));
    EXPECT_GT(translator.NextDeadline(), now);
    translator.Expire(now + kSecond);
    EXPECT_TRUE(translator.Holding());
    translator.Expire(translator.NextDeadline());
    EXPECT_FALSE(translator.Holding());
    EXPECT_EQ(translator.NextDeadline(), 0);
    EXPECT_EQ(Taken(), Lines({"7 /m/w/X/", "0 /m/w/X/f"}));

    disk.Directory("Z", "w", "Z");
    Add(Move("out", "Z", "w", "Z", "Z"));
    translator.ReadStarted();
    for (size_t i = 0; i < limits.maxHeld; ++i) Add(Touch("Z", "f" + std::to_string(i)));
    EXPECT_FALSE(translator.Holding());
    EXPECT_EQ(Taken().size(), limits.maxHeld + 1);
}

// With the queues' own counts, a hold lasts until what waited in each queue
// when the walk began has been taken, past any fixed number of events: those
// of another queue, and the rest of the walk's own read, count for nothing.
TEST_F(Translator, AHoldWithQueueCountsEndsOnceWhatWaitedInEveryQueueIsTaken) {
    ChangeTranslator::QueueCounts waiting = {{3, limits.maxHeld + 10}, {4, 2}};
    int counts = 0;
    translator.SetQueueCount([&] {
        ++counts;
        return waiting;
    });
    Start();
    counts = 0;
    disk.Directory("Z", "w", "Z");
    translator.ReadStarted();
    translator.ReadingQueue(3);
    Add(Move("out", "Z", "w", "Z", "Z"));
    Add(Touch("Z", "read with the move"));
    translator.ReadingQueue(4);
    Add(Touch("Z", "b0"));
    translator.ReadStarted();
    translator.ReadingQueue(3);
    for (size_t i = 0; i < limits.maxHeld + 9; ++i) Add(Touch("Z", "a" + std::to_string(i)));
    translator.ReadingQueue(4);
    Add(Touch("Z", "b1"));
    translator.ReadingQueue(3);
    EXPECT_TRUE(translator.Holding());
    Add(Touch("Z", "last that waited"));
    EXPECT_FALSE(translator.Holding());
    EXPECT_EQ(Taken().size(), limits.maxHeld + 14);
    EXPECT_EQ(counts, 1);

    // However much waited, a hold keeps no more than its memory bound.
    limits.maxKept = 100;
    ChangeTranslator bounded(directories, watches, disk, records, kOwnPid, limits);
    waiting = {{3, 1000}};
    bounded.SetQueueCount([&] { return waiting; });
    disk.Directory("V", "w", "V");
    bounded.ReadStarted();
    bounded.ReadingQueue(3);
    bounded.Add(Move("out", "V", "w", "V", "V"));
    bounded.ReadStarted();
    bounded.ReadingQueue(3);
    for (size_t i = 0; i + 1 < limits.maxKept; ++i) bounded.Add(Touch("V", "k" + std::to_string(i)));
    EXPECT_TRUE(bounded.Holding());
    bounded.Add(Touch("V", "one too many"));
    EXPECT_FALSE(bounded.Holding());

    // Queues that held nothing at the walk end it at the next read.
    waiting = {{3, 0}, {4, 0}};
    disk.Directory("Y", "w", "Y");
    Add(Move("out", "Y", "w", "Y", "Y"));
    EXPECT_TRUE(translator.Holding());
    translator.ReadingQueue(4);
    EXPECT_FALSE(translator.Holding());
}

// The count is a look at every queue, taken once per read at most: a walk
// after one already counted in the same read (a directory the walk after a
// loss had not reached) is counted again at the next read, with what came
// into the queue meanwhile.
TEST_F(Translator, ASecondWalkInTheSameReadIsCountedAgainAtTheNextRead) {
    for (const char* id : {"A", "B", "C"}) disk.Directory(id, "w", id);
    HoldLimits sliced = limits;
    sliced.walkSlice = 1;
    ChangeTranslator slicing(directories, watches, disk, records, kOwnPid, sliced);
    ChangeTranslator::QueueCounts waiting = {{3, 0}};
    int counts = 0;
    slicing.SetQueueCount([&] {
        ++counts;
        return waiting;
    });
    slicing.LearnTrees({Key("root")}, watches, now);
    slicing.ReadingQueue(3);
    ASSERT_FALSE(slicing.Holding());
    waiting = {{3, 1}};
    slicing.Add(Overflow());
    ASSERT_TRUE(slicing.Walking());
    counts = 0;
    waiting = {{3, 3}};
    slicing.Add(Touch("C", "early"));
    EXPECT_EQ(counts, 0);
    slicing.ReadingQueue(3);
    EXPECT_EQ(counts, 1);
    slicing.Add(Touch("C", "1"));
    slicing.Add(Touch("C", "2"));
    EXPECT_TRUE(slicing.Holding());
    slicing.Add(Touch("C", "3"));
    EXPECT_FALSE(slicing.Holding());
}

// After a loss the map may be wrong anywhere: what was held goes first, then
// one dropped record, and the trees are learned again from the disk.
TEST_F(Translator, AnOverflowWritesWhatWasHeldThenOneDroppedRecordAndRelearns) {
    disk.Directory("A", "w", "A");
    Start();
    disk.Directory("X", "w", "X");
    Add(Move("out", "X", "w", "X", "X"));
    Add(Touch("X", "before"));
    // Unseen while events were lost: A moved to B.
    disk.Directory("A", "w", "B");
    int walks = disk.walks;
    Add(Overflow());
    Add(Overflow());
    EXPECT_GT(disk.walks, walks);
    Drain();
    Add(Touch("A", "after"));
    EXPECT_EQ(Taken(), Lines({"7 /m/w/X/", "0 /m/w/X/before", "999", "0 /m/w/B/after"}));
}

// A fault the stream shows is older than what the kernel still queues:
// that goes with it, under its dropped record, so that a reader who looks
// again after the loss gets nothing older than the look. An overflow is the
// kernel's own loss: what it queued after it is newer, and stays.
TEST_F(Translator, AFaultTheStreamShowsLetsGoOfWhatTheKernelStillQueues) {
    int discards = 0;
    translator.SetQueueDiscard([&] { ++discards; });
    disk.Directory("A", "w", "A");
    disk.Directory("E", "A", "E");
    Start();
    translator.ReadStarted();
    Add(Touch("w", "a"));
    Add(Move("w", "A", "E", "x", "A"));
    EXPECT_EQ(discards, 1);
    EXPECT_TRUE(translator.TakeQueueDiscarded());
    EXPECT_FALSE(translator.TakeQueueDiscarded());
    Drain();
    Add(Touch("w", "b"));
    Add(Overflow());
    EXPECT_EQ(discards, 1);
    EXPECT_EQ(Taken(), Lines({"0 /m/w/a", "999", "0 /m/w/b", "999"}));
}

// The walk after a loss goes a slice at a time between reads, and the
// stream goes on meanwhile: a change in a directory the walk has not reached
// yet gets its place from the disk at once, and a directory the stream moves
// before the walk comes to it is where the stream says. Once done, the walk
// has learned what a whole walk learns.
TEST_F(Translator, TheWalkAfterALossGoesInSlicesWhileEventsFlowAndEndsWithWhatAWholeWalkLearns) {
    for (const char* id : {"A", "B", "C", "D", "E", "F"}) disk.Directory(id, "w", id);
    disk.Directory("deep", "C", "deep");
    disk.Directory("deeper", "deep", "deeper");
    disk.Directory("X", "out", "X");
    HoldLimits sliced = limits;
    sliced.walkSlice = 1;
    ChangeTranslator slicing(directories, watches, disk, records, kOwnPid, sliced);
    slicing.LearnTrees({Key("root")}, watches, now);
    slicing.ReadStarted();
    slicing.QueueDrained();
    // Unseen while events were lost: C renamed to C2.
    disk.Directory("C", "w", "C2");
    slicing.Add(Overflow());
    EXPECT_TRUE(slicing.Walking());
    EXPECT_EQ(TakeRendered(records), Lines({"999"}));
    int lookups = disk.lookups;
    slicing.ReadStarted();
    slicing.Add(Touch("deeper", "early"));
    slicing.Add(Touch("X", "outside"));
    slicing.Add(Touch("X", "outside again"));
    EXPECT_EQ(disk.lookups, lookups + 2);  // once for each directory: what is outside is remembered
    // Before the walk reaches E: moved into D by an event.
    slicing.Add(Move("w", "E", "D", "E", "E"));
    disk.Directory("E", "D", "E");
    slicing.Add(Touch("E", "moved"));
    slicing.QueueDrained();
    // What the disk told began a hold of its own, which the next read that
    // finds the queue empty ends.
    EXPECT_EQ(TakeRendered(records), Lines());
    slicing.ReadStarted();
    slicing.QueueDrained();
    EXPECT_EQ(TakeRendered(records), Lines({"0 /m/w/C2/deep/deeper/early", "3 /m/w/E/ /m/w/D/E/", "0 /m/w/D/E/moved"}));
    int slices = 0;
    while (slicing.Walking()) {
        slicing.ContinueWalk(now);
        slicing.ReadStarted();
        slicing.Add(Touch("A", "during" + std::to_string(slices)));
        slicing.QueueDrained();
        slicing.ReadStarted();
        slicing.QueueDrained();
        ++slices;
    }
    EXPECT_GT(slices, 3);
    Lines during = TakeRendered(records);
    ASSERT_EQ(during.size(), static_cast<size_t>(slices));
    for (int i = 0; i < slices; ++i) EXPECT_EQ(during[i], "0 /m/w/A/during" + std::to_string(i));

    DirectoryMap whole(watches);
    whole.SetMountPaths(Key("root"), {{"/m", {}, 1}});
    disk.Walk(Key("root"), whole, watches);
    whole.Settle();
    for (const std::string& id : disk.Ids()) {
        std::vector<DirectoryMap::BuiltPath> slicedPaths, wholePaths;
        Relevance slicedRelevance, wholeRelevance;
        EXPECT_EQ(directories.PathsOf(Key(id), slicedPaths, slicedRelevance),
                  whole.PathsOf(Key(id), wholePaths, wholeRelevance))
            << id;
        ASSERT_EQ(slicedPaths.size(), wholePaths.size()) << id;
        for (size_t i = 0; i < wholePaths.size(); ++i) EXPECT_EQ(slicedPaths[i].path, wholePaths[i].path) << id;
        EXPECT_EQ(slicedRelevance, wholeRelevance) << id;
    }
}

// The walk after a loss lists each directory where it is when its turn
// comes. One that moves, before then, to where the walk has been already
// is learned from the disk by its event, and listed all the same: what it
// holds is known once the walk is done.
TEST_F(Translator, ADirectoryMovedToWhereTheSlicedWalkHasBeenIsListedAllTheSame) {
    disk.Directory("A", "w", "A");
    disk.Directory("X", "A", "X");
    disk.Directory("Y", "X", "Y");
    disk.Directory("B", "w", "B");
    HoldLimits sliced = limits;
    sliced.walkSlice = 1;
    ChangeTranslator slicing(directories, watches, disk, records, kOwnPid, sliced);
    slicing.LearnTrees({Key("root")}, watches, now);
    slicing.ReadStarted();
    slicing.QueueDrained();
    slicing.Add(Overflow());
    slicing.ContinueWalk(now);
    // w is listed, A not yet.
    ASSERT_TRUE(directories.Knows(Key("A")));
    ASSERT_FALSE(directories.Knows(Key("X")));
    disk.Directory("X", "w", "X");
    slicing.ReadStarted();
    slicing.Add(Move("A", "X", "w", "X", "X"));
    slicing.QueueDrained();
    while (slicing.Walking()) {
        slicing.ContinueWalk(now);
        slicing.ReadStarted();
        slicing.QueueDrained();
    }
    slicing.ReadStarted();
    slicing.QueueDrained();
    slicing.Add(Touch("Y", "f"));
    EXPECT_EQ(TakeRendered(records), Lines({"999", "3 /m/w/A/X/ /m/w/X/", "0 /m/w/X/Y/f"}));
}

// A directory that the disk cannot place by its handle alone (it moved
// while looked up, or its filesystem's handles cannot be opened) is not
// guessed at: the rest of the walk is done at once, and tells.
TEST_F(Translator, ADirectoryTheDiskCannotPlaceEndsTheSlicedWalkAtOnce) {
    for (const char* id : {"A", "B", "C"}) disk.Directory(id, "w", id);
    disk.Directory("deep", "C", "deep");
    HoldLimits sliced = limits;
    sliced.walkSlice = 1;
    ChangeTranslator slicing(directories, watches, disk, records, kOwnPid, sliced);
    slicing.LearnTrees({Key("root")}, watches, now);
    slicing.ReadStarted();
    slicing.QueueDrained();
    slicing.Add(Overflow());
    disk.unsure.insert("deep");
    slicing.ReadStarted();
    slicing.Add(Touch("deep", "f"));
    EXPECT_FALSE(slicing.Walking());
    slicing.QueueDrained();
    slicing.ReadStarted();
    slicing.QueueDrained();
    slicing.Add(Touch("A", "g"));
    EXPECT_EQ(TakeRendered(records), Lines({"999", "0 /m/w/C/deep/f", "0 /m/w/A/g"}));
}

// A loss the device knows of itself (a mount came or went in a watched tree)
// takes its place in the stream, behind what is held; a filesystem that went
// reads as dropped for each change of it, while its directories' places
// still follow this process's own changes.
TEST_F(Translator, LossesTheDeviceKnowsOfKeepTheirPlace) {
    Start();
    disk.Directory("X", "w", "X");
    Add(Move("out", "X", "w", "X", "X"));
    Add(Touch("X", "before"));
    translator.NoteLoss();
    Add(Touch("X", "after"));
    Drain();
    EXPECT_EQ(Taken(), Lines({"7 /m/w/X/", "0 /m/w/X/before", "999", "0 /m/w/X/after"}));

    directories.SetMountPaths(Key("root"), {}, true);
    Add(Own(MakeDir("w", "own", "own")));
    Add(Touch("own", "f"));
    Add(Touch("w", "g"));
    EXPECT_EQ(Taken(), Lines({"999"}));
    directories.SetMountPaths(Key("root"), {{"/m", {}, 3}});
    Add(Touch("own", "h"));
    EXPECT_EQ(Taken(), Lines({"0 /m/w/own/h"}));
}

TEST_F(Translator, AWatchedDirectoryThatDoesNotExistYetIsSeenWhenItComes) {
    watches.Add("/m/later/deep", false);
    Start();
    Add(MakeDir("root", "later", "later"));
    Add(Touch("later", "not watched"));
    Add(MakeDir("later", "deep", "deep"));
    Add(Touch("deep", "f"));
    Add(MakeDir("deep", "sub", "sub"));
    Add(Touch("sub", "too deep"));
    // Records on the way to a watch are the watch list's to judge.
    EXPECT_EQ(Taken(), Lines({"7 /m/later/", "7 /m/later/deep/", "0 /m/later/deep/f", "7 /m/later/deep/sub/"}));
}

}  // namespace
}  // namespace KivFileEvent
