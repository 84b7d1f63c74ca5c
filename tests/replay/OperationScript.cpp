/*
 * Turns a seed into a repeatable script of file operations and carries such a script out on a real
 * directory tree. MakeScript gives each writer an Area, an in-memory picture of that writer's
 * directories, and each operation is chosen against the picture and applied to it at once, so the
 * next one starts from the state it leaves. A script therefore works only in order: MakeBefore
 * builds the starting tree under a top directory, then Perform does each writer's operations in
 * sequence. Writers have separate directories and share no paths. Escape and Describe put odd
 * names into readable error text.
 */
#include "OperationScript.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

namespace KivReplay {

namespace {

// splitmix64: the same numbers from a seed with any compiler and library,
// which the standard distributions do not promise.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The bounds are tiny beside 64 bits, so the bias of the remainder does not matter. A count of
    // 0 gives 0 and draws no number.
    size_t Below(size_t count) { return count == 0 ? 0 : static_cast<size_t>(Next() % count); }

private:
    uint64_t state_;
};

// Odd names on purpose: spaces, control bytes, UTF-8 and bytes that are not,
// the kernel's own look of a deleted entry and of a file without a name, and
// names of the longest length. None begins with a dot (the grabber leaves
// hidden names out) or holds " -> " (the event lines' separator).
const std::vector<std::string>& Names() {
    // The two long names are 255 bytes, the limit for one name on Linux, and 253 bytes ending in a
    // three-byte UTF-8 character. Area::Empty puts a condition on what may be added here.
    static const std::vector<std::string> names = {"a",
                                                   "b",
                                                   "c",
                                                   "file 1",
                                                   "x y",
                                                   "caf\xc3\xa9",
                                                   "raw\xff\xfe",
                                                   "line\nbreak",
                                                   "tab\there",
                                                   "d (deleted)",
                                                   "#6889491",
                                                   std::string(255, 'L'),
                                                   std::string(250, 'm') + "\xe2\x82\xac",
                                                   "q'uote \"both\"",
                                                   "back\\slash"};
    return names;
}

// Files that RenameWhileFilling makes.
constexpr int kFills = 6;

// What one path stands for in the picture. `object` plays the part of an inode number: hard links
// to one file share it, and a rename keeps it.
struct Entry {
    bool directory = false;
    uint64_t object = 0;
};

std::string ParentOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}
std::string NameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}
// True only for paths strictly under `ancestor`. The check for '/' keeps siblings apart: "w/ab"
// begins with "w/a" but is not below it.
bool Below(const std::string& path, const std::string& ancestor) {
    return path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
           path[ancestor.size()] == '/';
}

// One writer's part of the tree as the operations leave it, and the kernel
// events they have raised so far, so that none is raised twice.
class Area {
public:
    // The generator is held by reference and must outlive the Area. The two roots go in first,
    // since everything else is placed under one of them.
    Area(int index, Random& random, bool merges)
        : random_(random),
          merges_(merges),
          inside_(std::string(kWatched) + "/w" + std::to_string(index)),
          outside_(std::string(kOutside) + "/o" + std::to_string(index)) {
        Add(inside_, true);
        Add(outside_, true);
    }

    // Fills the picture and writes the same entries to `before` as "d path" or "f path". A parent
    // comes before its contents, because each new path is put into a directory already in the
    // picture. None of these names is recorded as an event, so the script may later unlink them.
    void MakeBefore(std::vector<std::string>& before) {
        before.push_back("d " + inside_);
        before.push_back("d " + outside_);
        for (int i = 0; i < 6; ++i) {
            std::string path = FreshIn(RandomDirectory(true, 3));
            Add(path, true);
            before.push_back("d " + path);
        }
        // Directories stop at a depth of 3 when picked above, but files may go into any of them,
        // since 5 lets deeper ones through.
        for (int i = 0; i < 8; ++i) {
            std::string path = FreshIn(RandomDirectory(true, 5));
            Add(path, false);
            before.push_back("f " + path);
        }
        // What can be moved in: files, and directories, some of them with
        // files and directories in them.
        for (int i = 0; i < 8; ++i) {
            std::string path = FreshIn(outside_);
            // Of the eight, numbers 0, 3 and 6 are directories and the other five are files.
            Add(path, i % 3 == 0);
            before.push_back(std::string(i % 3 == 0 ? "d " : "f ") + path);
        }
        for (int i = 0; i < 6; ++i) {
            // These may land inside the directories just made outside, so that a single move can
            // bring in a whole subtree.
            std::string path = FreshIn(RandomDirectory(false, 4));
            bool directory = i % 2 == 0;
            Add(path, directory);
            before.push_back(std::string(directory ? "d " : "f ") + path);
        }
    }

    // One operation that can be done now; tries the kinds in a random order.
    Operation Next(bool plainOnly) {
        // A refused attempt uses up random numbers but leaves the picture as it was. The loop ends
        // because creating a file or directory can be done in any state. The operation is made
        // anew each time, so no path of a refused attempt stays in it.
        for (;;) {
            Operation operation;
            // 15 is the number of kinds TryMake handles and Describe names; a new kind has to be
            // added in all three places.
            Action action = static_cast<Action>(random_.Below(15));
            if (plainOnly &&
                (action == Action::Exchange || action == Action::ExchangeWithOutside || action == Action::UnnamedFile ||
                 action == Action::UnnamedThenNamed || action == Action::RenameWhileFilling))
                continue;
            if (TryMake(action, operation)) return operation;
        }
    }

private:
    // Gives the path a new object number, so a name that is deleted and made again counts as
    // another file.
    void Add(const std::string& path, bool directory) { entries_[path] = {directory, nextObject_++}; }

    bool Inside(const std::string& path) const { return path == inside_ || Below(path, inside_); }
    bool Empty(const std::string& path) const {
        // Looks only at the key that sorts next after `path`. That is a child if there is one, as
        // long as no name equals a sibling's name followed by a byte smaller than '/'. A name "a
        // 1" beside "a" would sort before "a/..." and make a full directory look empty.
        auto next = entries_.upper_bound(path);
        return next == entries_.end() || !Below(next->first, path);
    }
    // Whether unlink, rmdir or a rename over it could remove this entry: a file, or a directory
    // with nothing in it.
    bool Flat(const std::string& path) const { return !entries_.at(path).directory || Empty(path); }
    // Counts every slash in the path, so the writer's own root already has a depth above zero.
    int Depth(const std::string& path) const {
        int depth = 0;
        for (char c : path) depth += c == '/';
        return depth;
    }

    // Leaves out both roots, so no operation can remove, rename or exchange them. The result comes
    // in the map's order, which lets a seed lead to the same picks each time.
    std::vector<std::string> Matching(bool inside, bool directories, bool files) const {
        std::vector<std::string> found;
        for (const auto& entry : entries_) {
            if (entry.first == inside_ || entry.first == outside_ || Inside(entry.first) != inside) continue;
            if ((entry.second.directory && directories) || (!entry.second.directory && files))
                found.push_back(entry.first);
        }
        return found;
    }
    // `paths` must not be empty: Below(0) would give index 0 and read past the end. Callers check
    // first.
    std::string Pick(const std::vector<std::string>& paths) { return paths[random_.Below(paths.size())]; }
    std::string RandomDirectory(bool inside, int maxDepth) {
        std::vector<std::string> found;
        for (const std::string& path : Matching(inside, true, false))
            if (Depth(path) <= maxDepth) found.push_back(path);
        // The root is added whatever its depth, so there is always something to pick.
        found.push_back(inside ? inside_ : outside_);
        return Pick(found);
    }
    // Gives a path not in use at present, though it may have been used before. After eight odd
    // names that are all taken it falls back to n0, n1 and so on, so a crowded directory cannot
    // stall it.
    std::string FreshIn(const std::string& directory) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::string path = directory + "/" + Names()[random_.Below(Names().size())];
            if (!entries_.count(path)) return path;
        }
        for (uint64_t counter = 0;; ++counter) {
            std::string path = directory + "/n" + std::to_string(counter);
            if (!entries_.count(path)) return path;
        }
    }

    // An entry event (create or delete of a name) that the kernel could merge
    // with an earlier one: same directory, name and object.
    bool NewEntryEvent(const std::string& path, uint64_t object) {
        // The directory goes in by object number and not by path, so renaming it does not make an
        // old event look new. If the script creates "a" as object 9 in directory 1, the key is
        // "1/a/9", and a later unlink of that name has the same key. Names hold no '/', so two
        // different events cannot give one key.
        std::string key =
            std::to_string(entries_.at(ParentOf(path)).object) + "/" + NameOf(path) + "/" + std::to_string(object);
        return entryEvents_.insert(key).second;
    }
    bool NewRenameEvent(const std::string& from, const std::string& to, uint64_t object) {
        // The direction is part of the key: a rename from "a" to "b" and one from "b" to "a" are
        // two events, while doing the first again gives the same key.
        std::string key = std::to_string(entries_.at(ParentOf(from)).object) + "/" + NameOf(from) + "/" +
                          std::to_string(entries_.at(ParentOf(to)).object) + "/" + NameOf(to) + "/" +
                          std::to_string(object);
        return renameEvents_.insert(key).second;
    }
    // Only asks, without recording. An exchange has to check both of its renames before recording
    // either, or a refusal would leave one behind for something that never happened.
    bool RenameIsNew(const std::string& from, const std::string& to, uint64_t object) const {
        std::string key = std::to_string(entries_.at(ParentOf(from)).object) + "/" + NameOf(from) + "/" +
                          std::to_string(entries_.at(ParentOf(to)).object) + "/" + NameOf(to) + "/" +
                          std::to_string(object);
        return renameEvents_.count(key) == 0;
    }
    bool EntryEventIsNew(const std::string& path, uint64_t object) const {
        std::string key =
            std::to_string(entries_.at(ParentOf(path)).object) + "/" + NameOf(path) + "/" + std::to_string(object);
        return entryEvents_.count(key) == 0;
    }

    // Moves an entry and everything below it; what `to` held goes.
    void Move(const std::string& from, const std::string& to) {
        // `from` must not lie below `to`, or it would be dropped here before it is moved; the
        // callers rule that out.
        Remove(to);
        std::map<std::string, Entry> moved;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->first == from || Below(it->first, from)) {
                // Only the leading part changes: moving "w/a" to "w/b" turns "w/a/c" into "w/b" +
                // "/c". Object numbers go along, so events recorded for the entries still count.
                moved[to + it->first.substr(from.size())] = it->second;
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        entries_.insert(moved.begin(), moved.end());
    }
    // Drops the path and everything below it, and does nothing when it is absent. Other hard links
    // to a removed file keep their entries.
    void Remove(const std::string& path) {
        for (auto it = entries_.begin(); it != entries_.end();)
            it = it->first == path || Below(it->first, path) ? entries_.erase(it) : std::next(it);
    }

    // Fills in one operation of the given kind and updates the picture as if it had been done.
    // Every refusal comes before the first change to the picture or to the recorded events, which
    // is what lets Next simply try again.
    bool TryMake(Action action, Operation& operation) {
        operation.action = action;
        switch (action) {
            case Action::CreateFile:
            case Action::MakeDirectory:
            case Action::UnnamedThenNamed: {
                bool directory = action == Action::MakeDirectory;
                operation.path = FreshIn(RandomDirectory(true, 5));
                Add(operation.path, directory);
                // The object is new, so this cannot be a repeat; it is recorded so that a later
                // unlink or rmdir of the same name is refused.
                NewEntryEvent(operation.path, entries_.at(operation.path).object);
                return true;
            }
            case Action::UnnamedFile:
                // Here `path` is the directory that holds the file. No name ever appears, so the
                // picture stays the same.
                operation.path = RandomDirectory(true, 6);
                return true;
            case Action::Write: {
                std::vector<std::string> files = Matching(true, false, true);
                if (files.empty()) return false;
                operation.path = Pick(files);
                // A create or delete of this name and file would merge into it.
                NewEntryEvent(operation.path, entries_.at(operation.path).object);
                return true;
            }
            case Action::Unlink:
            case Action::RemoveDirectory: {
                std::vector<std::string> found;
                // A name that the script created or wrote to is refused while the file stays under
                // it. Once renamed from "b" to "c" it can go, since its delete would then carry
                // another name.
                for (const std::string& path :
                     Matching(true, action == Action::RemoveDirectory, action == Action::Unlink))
                    if (Flat(path) && EntryEventIsNew(path, entries_.at(path).object)) found.push_back(path);
                if (found.empty()) return false;
                operation.path = Pick(found);
                NewEntryEvent(operation.path, entries_.at(operation.path).object);
                Remove(operation.path);
                return true;
            }
            case Action::Link: {
                std::vector<std::string> files = Matching(true, false, true);
                if (files.empty()) return false;
                operation.other = Pick(files);
                operation.path = FreshIn(RandomDirectory(true, 5));
                uint64_t object = entries_.at(operation.other).object;
                // Refuses a name this file has already had in this directory, for instance one it
                // was linked as and then renamed away from.
                if (!EntryEventIsNew(operation.path, object)) return false;
                // Set directly and not through Add, which would give the link an object number of
                // its own.
                entries_[operation.path] = {false, object};
                NewEntryEvent(operation.path, object);
                return true;
            }
            case Action::Rename:
            case Action::MoveIn:
            case Action::MoveOut: {
                bool in = action == Action::MoveIn;
                std::vector<std::string> sources = in ? Matching(false, true, true) : Matching(true, true, true);
                if (sources.empty()) return false;
                std::string from = Pick(sources);
                std::string to;
                if (action == Action::MoveOut) {
                    to = FreshIn(outside_);
                } else {
                    std::string directory = RandomDirectory(true, 5);
                    // A directory cannot be moved into itself or below itself; rename fails with
                    // EINVAL.
                    if (directory == from || Below(directory, from)) return false;
                    to = FreshIn(directory);
                    // Now and then over what is there: a file over a file, a
                    // directory over an empty one; never over another name of
                    // the same file, which rename leaves alone.
                    std::vector<std::string> targets;
                    for (const std::string& path : Matching(true, true, true))
                        if (ParentOf(path) == directory && path != from && !Below(from, path) &&
                            entries_.at(path).directory == entries_.at(from).directory && Flat(path) &&
                            entries_.at(path).object != entries_.at(from).object)
                            targets.push_back(path);
                    // The draw is made only for a plain rename that has a target, and hits one
                    // time in three. MoveIn and MoveOut keep the fresh name.
                    if (action == Action::Rename && !targets.empty() && random_.Below(3) == 0) to = Pick(targets);
                }
                uint64_t object = entries_.at(from).object;
                if (!RenameIsNew(from, to, object)) return false;
                NewRenameEvent(from, to, object);
                // `path` is the name on the watched side in both directions, so for a move in it
                // is the destination. Perform swaps the arguments to match.
                operation.path = in ? to : from;
                operation.other = in ? from : to;
                Move(from, to);
                return true;
            }
            case Action::Exchange:
            case Action::ExchangeWithOutside: {
                std::vector<std::string> firsts = Matching(true, true, true);
                if (firsts.empty()) return false;
                std::string first = Pick(firsts);
                // Two names of one file are not exchanged: the kernel does nothing then.
                std::vector<std::string> seconds;
                bool outside = action == Action::ExchangeWithOutside;
                // Neither entry may contain the other, as the kernel refuses to exchange a
                // directory with something inside it.
                for (const std::string& path : Matching(!outside, true, true))
                    if (path != first && !Below(path, first) && !Below(first, path) &&
                        entries_.at(path).object != entries_.at(first).object)
                        seconds.push_back(path);
                if (seconds.empty()) return false;
                std::string second = Pick(seconds);
                // An exchange with outside moves the outside entry in first.
                std::string moves = outside ? second : first, back = outside ? first : second;
                uint64_t one = entries_.at(moves).object, other = entries_.at(back).object;
                // An exchange counts as two renames, one each way, and both have to be new.
                if (!RenameIsNew(moves, back, one) || !RenameIsNew(back, moves, other)) return false;
                NewRenameEvent(moves, back, one);
                NewRenameEvent(back, moves, other);
                operation.path = first;
                operation.other = second;
                // A parking place in the picture alone, gone again after the three moves; Perform
                // does the exchange in one call. Names() has no such name, so nothing is
                // overwritten.
                std::string parked = outside_ + "/\x01swap";
                Move(first, parked);
                Move(second, first);
                Move(parked, second);
                return true;
            }
            case Action::RenameWhileFilling:
            case Action::RenameThereAndBack: {
                std::vector<std::string> directories = Matching(true, true, false);
                if (directories.empty()) return false;
                std::string from = Pick(directories);
                std::string to = FreshIn(ParentOf(from));
                uint64_t object = entries_.at(from).object;
                if (!RenameIsNew(from, to, object)) return false;
                bool back = action == Action::RenameThereAndBack;
                // Now and then only: each of them ends the run's judging.
                if (back && (!merges_ || random_.Below(4) != 0 || !RenameIsNew(to, from, object))) return false;
                // For a rename there and back, Perform goes there, back and there again. The third
                // rename repeats the first on purpose, and the entry ends up at `to`, so one Move
                // describes the result.
                NewRenameEvent(from, to, object);
                if (back) NewRenameEvent(to, from, object);
                operation.path = from;
                operation.other = to;
                Move(from, to);
                // The files the other thread makes: new names, whichever
                // directory name they are made under.
                if (!back)
                    for (int i = 0; i < kFills; ++i) {
                        // The files are added after the Move because recording their events looks
                        // up `to` as their parent.
                        std::string file = to + "/fill" + std::to_string(nextFill_ + i);
                        Add(file, false);
                        NewEntryEvent(file, entries_.at(file).object);
                    }
                if (!back) nextFill_ += kFills;
                // The number of the first file. The first such operation makes fill0 to fill5 and
                // stores 0, the second makes fill6 to fill11 and stores 6. Numbers are not used
                // twice within an Area, so the files cannot meet names from an earlier fill.
                operation.fill = back ? 0 : nextFill_ - kFills;
                return true;
            }
        }
        return false;
    }

    int nextFill_ = 0;

    Random& random_;
    bool merges_;
    std::string inside_, outside_;
    std::map<std::string, Entry> entries_;
    uint64_t nextObject_ = 1;
    // Kept for the whole script and never cleared, since even an event from long ago counts as a
    // repeat.
    std::set<std::string> entryEvents_, renameEvents_;
};

// Adds the text for the current errno and always returns false, so that a caller can return its
// result directly.
bool Fail(std::string& error, const std::string& what) {
    error = what + ": " + std::strerror(errno);
    return false;
}

}  // namespace

// The same arguments give the same script. All writers draw from one generator in turn, so a
// change in the number of operations also changes what every writer after the first is given.
Script MakeScript(uint64_t seed, int writers, int operationsPerWriter, bool merges, bool plainOnly) {
    Random random(seed);
    Script script;
    script.writers.resize(static_cast<size_t>(writers));
    for (int writer = 0; writer < writers; ++writer) {
        Area area(writer, random, merges);
        area.MakeBefore(script.before);
        for (int i = 0; i < operationsPerWriter; ++i)
            script.writers[static_cast<size_t>(writer)].push_back(area.Next(plainOnly));
    }
    return script;
}

bool MakeBefore(const std::string& top, const std::vector<std::string>& before, std::string& error) {
    // The two top directories may exist already. The entries below them may not: mkdir and O_EXCL
    // fail on a name that is taken.
    for (const char* dir : {kWatched, kOutside})
        if (mkdir((top + "/" + dir).c_str(), 0755) != 0 && errno != EEXIST) return Fail(error, dir);
    // The list must be worked through in order, as parents stand before their contents. The first
    // failure ends it, and what was made by then stays.
    for (const std::string& item : before) {
        std::string path = top + "/" + item.substr(2);
        bool made = item[0] == 'd' ? mkdir(path.c_str(), 0755) == 0 : [&] {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            return fd >= 0 && write(fd, "before\n", 7) == 7 && close(fd) == 0;
        }();
        if (!made) return Fail(error, "before " + Escape(item));
    }
    return true;
}

// Does one operation under `top` with real system calls. It relies on the starting tree and on all
// earlier operations of the same writer having succeeded; otherwise a path may be missing or
// taken.
bool Perform(const std::string& top, const Operation& operation, std::string& error) {
    std::string path = top + "/" + operation.path;
    std::string other = top + "/" + operation.other;
    // The description is only built when something failed. A short write counts as a failure too.
    auto done = [&](bool ok) { return ok || Fail(error, Describe(operation)); };
    switch (operation.action) {
        case Action::CreateFile: {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            return done(fd >= 0 && write(fd, "new\n", 4) == 4 && close(fd) == 0);
        }
        case Action::Write: {
            // Without O_CREAT, a file that should be there but is not gives an error and not a new
            // file.
            int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            return done(fd >= 0 && write(fd, "more\n", 5) == 5 && close(fd) == 0);
        }
        case Action::MakeDirectory:
            return done(mkdir(path.c_str(), 0755) == 0);
        case Action::Unlink:
            return done(unlink(path.c_str()) == 0);
        case Action::RemoveDirectory:
            return done(rmdir(path.c_str()) == 0);
        case Action::Rename:
        case Action::MoveOut:
            return done(rename(path.c_str(), other.c_str()) == 0);
        case Action::MoveIn:
            return done(rename(other.c_str(), path.c_str()) == 0);
        case Action::Link:
            return done(link(other.c_str(), path.c_str()) == 0);
        case Action::Exchange:
            return done(renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0);
        case Action::ExchangeWithOutside:
            // The outside entry is named first here, the order in which TryMake recorded the two
            // renames.
            return done(renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0);
        case Action::RenameThereAndBack:
            return done(rename(path.c_str(), other.c_str()) == 0 && rename(other.c_str(), path.c_str()) == 0 &&
                        rename(path.c_str(), other.c_str()) == 0);
        case Action::RenameWhileFilling: {
            // Opened before the rename starts, because `path` may no longer exist by the time the
            // thread makes its files.
            int dirFd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dirFd < 0) return done(false);
            // The files go in by the directory's descriptor, so wherever the
            // rename has taken it by then.
            bool filled = true;
            std::thread filler([&] {
                for (int i = 0; i < kFills; ++i) {
                    std::string name = "fill" + std::to_string(operation.fill + i);
                    int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                    if (fd < 0 || write(fd, "fill\n", 5) != 5) filled = false;
                    if (fd >= 0) close(fd);
                }
            });
            // Runs while the thread is creating files, so some may be made under the old directory
            // name and some under the new one.
            bool renamed = rename(path.c_str(), other.c_str()) == 0;
            // The join has to come before `dirFd` is closed, as the thread still uses it, and
            // before `filled` is read, as that is a plain bool.
            filler.join();
            close(dirFd);
            return done(renamed && filled);
        }
        case Action::UnnamedFile:
        case Action::UnnamedThenNamed: {
            bool named = operation.action == Action::UnnamedThenNamed;
            // O_TMPFILE takes a directory: the parent of the name to come, or `path` itself when
            // the file stays unnamed. O_EXCL is left out because it would forbid naming the file
            // later.
            int fd = open((named ? ParentOf(path) : path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
            bool ok = fd >= 0 && write(fd, "unnamed\n", 8) == 8;
            // The name appears only after the content is written. Linking by descriptor with
            // AT_EMPTY_PATH can require CAP_DAC_READ_SEARCH, so an ordinary user may get an error
            // here.
            if (ok && named) ok = linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
            // Closes the descriptor after a failed step as well. A file without a name is gone
            // from then on.
            if (fd >= 0 && close(fd) != 0) ok = false;
            return done(ok);
        }
    }
    return false;
}

// Leaves printable ASCII as it is and writes every other byte as \x and two hex digits, so a line
// feed becomes \x0a. The backslash is escaped too, which keeps a real one apart from an escape.
std::string Escape(const std::string& bytes) {
    std::string text;
    // The bytes must be unsigned: with a signed char, 0xc3 would be negative, count as a control
    // byte and print as ffffffc3.
    for (unsigned char c : bytes) {
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

std::string Describe(const Operation& operation) {
    // Indexed by the value of the Action, so the order here must be that of the enum.
    static const char* const kNames[] = {"create",
                                         "write",
                                         "mkdir",
                                         "unlink",
                                         "rmdir",
                                         "rename",
                                         "move out",
                                         "move in",
                                         "link",
                                         "exchange",
                                         "exchange with outside",
                                         "unnamed file",
                                         "unnamed, then named",
                                         "rename while filling",
                                         "rename there and back"};
    std::string text = kNames[static_cast<int>(operation.action)];
    text += " " + Escape(operation.path);
    if (!operation.other.empty()) text += " | " + Escape(operation.other);
    return text;
}

}  // namespace KivReplay
