#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Random file operations for the differential test: what a seed makes, and
// doing it. Each writer works in an area of its own, `w<k>` in the watched
// directory and `o<k>` beside it, so that writers running at once never get
// in each other's way and every operation is known to succeed.
//
// Only what the kernel reports faithfully is made. Left out, as the README's
// limitations say:
// - an event identical to one still queued, which the kernel merges into the
//   first: so no name of a directory is created or removed with an object
//   that it was created, removed or written with before (create, delete,
//   link, write), and no rename is repeated with the same object and the same
//   two names (`mv a b; mv b a; mv a b`) but by RenameThereAndBack, asked
//   for on its own: the grabber reports such a merge as dropped when it can
//   see it, which is not always before the first event it makes wrong;
// - a merged event placed at its first occurrence (`deleted D` before
//   `created D/f`), which only such merges cause;
// - writes through a shared mapping, which raise no event.
namespace KivReplay {

enum class Action {
    CreateFile,     // path
    Write,          // path
    MakeDirectory,  // path
    Unlink,         // path
    RemoveDirectory,
    Rename,               // path -> other, replacing a file or an empty directory there
    MoveOut,              // path -> other (outside)
    MoveIn,               // other (outside) -> path
    Link,                 // other -> path, a second name of a file
    Exchange,             // path <-> other, both inside
    ExchangeWithOutside,  // path (inside) <-> other (outside)
    UnnamedFile,          // a written O_TMPFILE file in path, never named
    UnnamedThenNamed,     // one that is then linked at path
    RenameWhileFilling,   // path -> other, a directory, while another thread makes files in it
    RenameThereAndBack,   // path -> other -> path -> other, a directory
};

// Paths are relative to the top that holds the watched directory and the
// outside one.
struct Operation {
    Action action;
    std::string path;
    std::string other;
    int fill = 0;  // RenameWhileFilling: the number of its first file
};

struct Script {
    // Made before the grabber starts, in order: "d PATH" or "f PATH".
    std::vector<std::string> before;
    std::vector<std::vector<Operation>> writers;
};

// The watched directory and the outside one, below the top.
constexpr const char* kWatched = "W";
constexpr const char* kOutside = "O";

// `merges`: RenameThereAndBack too, now and then. `plainOnly` leaves out
// exchanges, files made without a name and renames while another thread
// fills the directory, which some filesystems (FUSE daemons such as bindfs,
// which work by path) do not offer or get wrong themselves.
Script MakeScript(uint64_t seed, int writers, int operationsPerWriter, bool merges = false, bool plainOnly = false);

// Does one operation below `top`; false with `error` set when it failed.
bool Perform(const std::string& top, const Operation& operation, std::string& error);
bool MakeBefore(const std::string& top, const std::vector<std::string>& before, std::string& error);

// One line per operation, names escaped, for a failure report.
std::string Describe(const Operation& operation);
std::string Escape(const std::string& bytes);

}  // namespace KivReplay
