#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FSGrabMsg.h"

// Which of the grabber's events fsgrab reports: -e, --include and --exclude.
namespace Fsgrab {

// The events -e selects; each stands for its file and directory forms.
struct EventSelection {
    bool created = true;
    bool deleted = true;
    bool renamed = true;
    bool modified = true;
};

// The names -e takes, in the order --help gives them.
std::vector<std::string> EventNames();

// Reads -e lists ("created,renamed"; each -e adds to the selection). No list:
// everything. False with `error` naming an unknown event.
bool ParseEventLists(const std::vector<std::string>& lists, EventSelection& selection, std::string& error);

// POSIX extended regular expressions, matched against full paths.
class PathPatterns {
public:
    PathPatterns();
    ~PathPatterns();
    PathPatterns(PathPatterns&&) noexcept;
    PathPatterns& operator=(PathPatterns&&) noexcept;
    PathPatterns(const PathPatterns&) = delete;
    PathPatterns& operator=(const PathPatterns&) = delete;

    // False with `error` naming the option, the pattern and what is wrong with it.
    bool Compile(const std::vector<std::string>& includes, const std::vector<std::string>& excludes,
                 std::string& error);
    // Reported: some include matches (or there is none) and no exclude does.
    bool Reported(const std::string& path) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

// The whole filter. A dropped-events notice always passes; a rename passes
// when either of its paths does.
bool Passes(const FSGrabMsg& msg, const EventSelection& selection, const PathPatterns& patterns);

}  // namespace Fsgrab
