/*
 * Decides which events are shown, by kind and by path. ParseEventLists turns the -e lists into an
 * EventSelection and PathPatterns::Compile turns the pattern texts into compiled expressions;
 * Passes then puts both to each message, the kind first and the paths after. Both preparing steps
 * build their result aside and hand it over only on success, so an error leaves the earlier
 * selection or patterns in force.
 */
#include "EventFilter.h"

#include <regex.h>

namespace Fsgrab {

namespace {

// The names -e takes, and what each selects.
struct EventName {
    const char* name;
    bool EventSelection::*chosen;
};
// Supplies both the names that ParseEventLists accepts and the list from EventNames. The error
// text in ParseEventLists spells the names out by itself, so a new row needs a change there too.
const EventName kEventNames[] = {
    {"created", &EventSelection::created},
    {"deleted", &EventSelection::deleted},
    {"renamed", &EventSelection::renamed},
    {"modified", &EventSelection::modified},
};

}  // namespace

std::vector<std::string> EventNames() {
    std::vector<std::string> names;
    for (const EventName& known : kEventNames) {
        names.push_back(known.name);
    }
    return names;
}

// Without any list the selection stays as the caller set it. Several lists add up, and a name
// given twice does no harm.
bool ParseEventLists(const std::vector<std::string>& lists, EventSelection& selection, std::string& error) {
    if (lists.empty()) {
        return true;
    }
    EventSelection chosen;
    // Once a list is given, only what it names is reported, so everything starts switched off.
    chosen.created = chosen.deleted = chosen.renamed = chosen.modified = false;
    for (const std::string& list : lists) {
        size_t start = 0;
        for (;;) {
            size_t comma = list.find(',', start);
            // For "created,deleted" the first comma is at 7, giving "created", and the next name
            // starts at 8. An empty name, as after the comma in "created,", matches no event and
            // is an error.
            const std::string name = list.substr(start, comma == std::string::npos ? comma : comma - start);
            const EventName* known = nullptr;
            for (const EventName& candidate : kEventNames) {
                if (name == candidate.name) {
                    known = &candidate;
                }
            }
            if (known == nullptr) {
                error = "unknown event '" + name + "' in '" + list +
                        "' (the events are created, deleted, renamed and modified)";
                return false;
            }
            chosen.*(known->chosen) = true;
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
    }
    selection = chosen;
    return true;
}

struct PathPatterns::Compiled {
    // regex_t is not movable once compiled, so each lives on its own.
    std::vector<std::unique_ptr<regex_t>> includes;
    std::vector<std::unique_ptr<regex_t>> excludes;

    // regfree releases what regcomp allocated inside a pattern; the unique_ptr afterwards frees
    // only the regex_t itself. So the lists may hold only patterns that compiled.
    ~Compiled() {
        for (auto* list : {&includes, &excludes}) {
            for (std::unique_ptr<regex_t>& pattern : *list) {
                regfree(pattern.get());
            }
        }
    }
};

// Starts with empty lists rather than none, so Reported works before any Compile and lets every
// path through.
PathPatterns::PathPatterns() : compiled_(new Compiled()) {}
// Defined here and not in the class, because destroying the patterns needs the full definition of
// Compiled.
PathPatterns::~PathPatterns() = default;
PathPatterns::PathPatterns(PathPatterns&&) noexcept = default;
PathPatterns& PathPatterns::operator=(PathPatterns&&) noexcept = default;

namespace {

bool CompileInto(const std::vector<std::string>& sources, const char* option,
                 std::vector<std::unique_ptr<regex_t>>& into, std::string& error) {
    for (const std::string& source : sources) {
        std::unique_ptr<regex_t> pattern(new regex_t);
        // REG_NOSUB because only match or no match matters; AnyMatches asks for no positions.
        int failed = regcomp(pattern.get(), source.c_str(), REG_EXTENDED | REG_NOSUB);
        if (failed != 0) {
            char reason[256];
            regerror(failed, pattern.get(), reason, sizeof(reason));
            error = std::string("option '") + option + "': bad pattern '" + source + "': " + reason;
            return false;
        }
        // Added only once compiled: after a failed regcomp the contents are undefined and must not
        // reach the regfree in ~Compiled.
        into.push_back(std::move(pattern));
    }
    return true;
}

bool AnyMatches(const std::vector<std::unique_ptr<regex_t>>& patterns, const std::string& path) {
    for (const std::unique_ptr<regex_t>& pattern : patterns) {
        if (regexec(pattern.get(), path.c_str(), 0, nullptr, 0) == 0) {
            return true;
        }
    }
    return false;
}

bool Selected(KivFileEvent::EventType event, const EventSelection& selection) {
    switch (event) {
        case KivFileEvent::FileCreated:
        case KivFileEvent::DirCreated:
            return selection.created;
        case KivFileEvent::FileDeleted:
        case KivFileEvent::DirDeleted:
            return selection.deleted;
        case KivFileEvent::FileRenamed:
        case KivFileEvent::DirRenamed:
            return selection.renamed;
        case KivFileEvent::FileModified:
            return selection.modified;
        case KivFileEvent::EventsDropped:
        case KivFileEvent::ResyncDone:
        case KivFileEvent::DirUnheard:
            // Notices about the watching itself belong to no -e name, so no selection can turn
            // them off here.
            return true;
    }
    // A kind the grabber is not known to send is shown as it is.
    return true;
}

}  // namespace

bool PathPatterns::Compile(const std::vector<std::string>& includes, const std::vector<std::string>& excludes,
                           std::string& error) {
    std::unique_ptr<Compiled> fresh(new Compiled());
    // When a pattern fails, `fresh` goes out of scope and frees those that had compiled.
    if (!CompileInto(includes, "--include", fresh->includes, error) ||
        !CompileInto(excludes, "--exclude", fresh->excludes, error)) {
        return false;
    }
    compiled_ = std::move(fresh);
    return true;
}

// Without includes every path is in, and an exclude wins over an include: with include \.c$ and
// exclude ^/tmp/, /src/a.c is reported and /tmp/a.c is not.
bool PathPatterns::Reported(const std::string& path) const {
    return (compiled_->includes.empty() || AnyMatches(compiled_->includes, path)) &&
           !AnyMatches(compiled_->excludes, path);
}

bool Passes(const FSGrabMsg& msg, const EventSelection& selection, const PathPatterns& patterns) {
    // Comes before both filters, so that neither -e nor a pattern can hide that events were lost.
    if (msg.event == KivFileEvent::EventsDropped) {
        return true;
    }
    if (!Selected(msg.event, selection)) {
        return false;
    }
    bool renamed = msg.event == KivFileEvent::FileRenamed || msg.event == KivFileEvent::DirRenamed;
    // Each path of a rename is judged by itself, includes and excludes together. With exclude
    // \.tmp$, a rename of /a/x.tmp to /a/x is still shown, thanks to its new path. For other kinds
    // `newPath` is not looked at.
    return patterns.Reported(msg.path) || (renamed && patterns.Reported(msg.newPath));
}

}  // namespace Fsgrab
