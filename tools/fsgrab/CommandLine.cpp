#include "CommandLine.h"

#include <cerrno>
#include <cstdlib>

namespace Fsgrab {

namespace {

// One option: its letter (0: none), its long name, and what it does with the
// value it takes (null: it takes none, and `flag` is set instead). The same
// row documents it: --help, the manual page and the shell completion are all
// made from this table, so a new option is added here and nowhere else.
struct KnownOption {
    // In a group such as -rq each letter is looked up by itself, so a letter must be unique in the
    // table: the first row that has it wins.
    char letter;
    const char* name;
    // Exactly one of `flag` and `take` is set in a row. The parser tests `take` first, so a row
    // with neither would write through a null member pointer.
    bool Options::*flag;
    // Returns false with `error` filled in to stop the parsing. A function that cannot fail leaves
    // its last parameter unnamed.
    bool (*take)(const std::string& value, Options& options, std::string& error);
    const char* value;  // how the documentation names the value ("FILE")
    // Null in a row that takes no value; NeedsValue must not be called for such a row.
    const char* needs;  // what an error says is missing ("a file")
    const char* help;   // one paragraph, wrapped by whoever shows it
};

// A repeated option replaces the earlier value, here and in the other functions that assign; those
// for events and patterns add to a list instead.
bool TakeGrabber(const std::string& value, Options& options, std::string&) {
    options.grabber = value;
    return true;
}

// The list is kept whole, commas and all, so a misspelt event name passes here; ParseEventLists is
// what splits a list and refuses unknown names.
bool TakeEvents(const std::string& value, Options& options, std::string&) {
    options.eventLists.push_back(value);
    return true;
}

// The pattern is not compiled here, so a bad expression does not fail the parsing;
// PathPatterns::Compile reports it.
bool TakeInclude(const std::string& value, Options& options, std::string&) {
    options.includes.push_back(value);
    return true;
}

bool TakeExclude(const std::string& value, Options& options, std::string&) {
    options.excludes.push_back(value);
    return true;
}

// The flag is needed beside the text because an empty format is accepted: `--timefmt=` differs
// from no --timefmt at all. TakeFormat does the same.
bool TakeTimeFormat(const std::string& value, Options& options, std::string&) {
    options.hasTimeFormat = true;
    options.timeFormat = value;
    return true;
}

bool TakeFormat(const std::string& value, Options& options, std::string&) {
    options.hasFormat = true;
    options.format = value;
    return true;
}

bool TakeOutfile(const std::string& value, Options& options, std::string&) {
    options.outfile = value;
    return true;
}

bool TakeFromfile(const std::string& value, Options& options, std::string&) {
    options.fromfile = value;
    return true;
}

// Accepts 0 to 1000000000, which fits the int it is stored in; 0 is the same as giving no timeout.
bool TakeTimeout(const std::string& value, Options& options, std::string& error) {
    char* end = nullptr;
    errno = 0;
    long seconds = strtol(value.c_str(), &end, 10);
    // strtol reads an empty text as 0 and stops exactly at its end, hence the test for empty.
    // `*end` catches trailing text such as the s in "5s", and errno a number too large for long.
    if (value.empty() || *end != '\0' || errno != 0 || seconds < 0 || seconds > 1000000000) {
        error = "option '--timeout' needs a whole number of seconds, not '" + value + "'";
        return false;
    }
    options.timeoutSeconds = static_cast<int>(seconds);
    return true;
}

// Seconds as a decimal (0.0005, 2), at most 10, to the microsecond.
bool TakeLatency(const std::string& value, Options& options, std::string& error) {
    char* end = nullptr;
    errno = 0;
    // The first character must be a digit, as strtod would also take blanks, a sign, "inf" and
    // "nan". When it is not, `end` stays null, and the test for a negative number below ends the
    // condition before `*end` is read.
    const double seconds = value.empty() || value[0] < '0' || value[0] > '9' ? -1 : strtod(value.c_str(), &end);
    if (seconds < 0 || *end != '\0' || errno != 0 || seconds > 10) {
        error = "option '--latency' needs a number of seconds from 0 to 10, not '" + value + "'";
        return false;
    }
    // Adding 0.5 before the cut to int rounds to the nearest microsecond: 0.0005 becomes 500.5 and
    // is stored as 500. At most 10 seconds gives 10000000, well within an int.
    options.latencyMicroseconds = static_cast<int>(seconds * 1e6 + 0.5);
    return true;
}

// Bytes, with K, M or G for 1024 times as many each, from 4K to 1024G.
bool TakeBacklog(const std::string& value, Options& options, std::string& error) {
    char* end = nullptr;
    errno = 0;
    // -1 stands for a bad value from here on and fails the range test at the end. If strtoll is
    // not called, `end` stays null, which the conditions below test for before they read it.
    long long bytes = value.empty() || value[0] < '0' || value[0] > '9' ? -1 : strtoll(value.c_str(), &end, 10);
    // Taken only when exactly one character follows the number. "64KB" has two, so it goes to the
    // other branch and is refused; plain "4096" has none and keeps its value.
    if (bytes >= 0 && errno == 0 && *end != '\0' && end[1] == '\0') {
        const char unit = *end;
        const int shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : -1;
        // The limit is shifted down before the comparison, so the shift up cannot overflow. For
        // "1024G" the limit is 2^40 >> 30 = 1024, which passes and gives 2^40; "1025G" becomes -1.
        // A unit other than K, M or G has shift -1 and is refused before any shifting.
        bytes = shift < 0 || bytes > (1LL << 40) >> shift ? -1 : bytes << shift;
    } else if (end == nullptr || *end != '\0' || errno != 0) {
        bytes = -1;
    }
    // Checked after the unit is applied: "4K" is 4096 and passes, while "4" means four bytes and
    // is refused.
    if (bytes < 4096 || bytes > (1LL << 40)) {
        error = "option '--backlog' needs a size from 4K to 1024G (bytes, or with K, M or G), not '" + value + "'";
        return false;
    }
    options.backlogBytes = bytes;
    return true;
}

// A given "auto" is stored as that word, so it stays distinct from the empty string that means no
// --marks.
bool TakeMarks(const std::string& value, Options& options, std::string& error) {
    if (value != "auto" && value != "filesystem" && value != "directories") {
        error = "option '--marks' needs auto, filesystem or directories, not '" + value + "'";
        return false;
    }
    options.marks = value;
    return true;
}

const KnownOption kOptions[] = {
    {'r', "recursive", &Options::recursive, nullptr, nullptr, nullptr, "also report events in all subdirectories"},
    {0, "json", &Options::json, nullptr, nullptr, nullptr, "print JSON Lines instead of text lines"},
    {0, "resync", &Options::resync, nullptr, nullptr, nullptr,
     "after events were dropped, rescan each DIR and print what changed (see Resync below)"},
    {'e', "event", nullptr, TakeEvents, "LIST", "a list",
     "report only these events, a comma-separated list of created, deleted, renamed and modified (each for files "
     "and directories alike); 'events dropped' is always shown"},
    {0, "include", nullptr, TakeInclude, "REGEX", "a pattern",
     "report only events whose path matches this POSIX extended regular expression (anywhere in the full path; "
     "anchor it with ^ and $); a rename matches when either path does"},
    {0, "exclude", nullptr, TakeExclude, "REGEX", "a pattern",
     "leave out events whose path matches; both may be repeated"},
    {0, "timefmt", nullptr, TakeTimeFormat, "FMT", "a format",
     "put the time fsgrab received the event, as strftime(3) formats it with FMT, in front of each text line; %f "
     "there is the microseconds (000000 to 999999)"},
    {0, "format", nullptr, TakeFormat, "FMT", "a format",
     "print each event as FMT: %e the event (created, deleted, renamed, modified, dropped), %k the kind (file, "
     "dir), %p the path, %n the new path of a rename, %w the watched DIR, %T the time (as --timefmt, or RFC 3339), "
     "%% a '%'"},
    {'o', "outfile", nullptr, TakeOutfile, "FILE", "a file",
     "append the output to FILE instead of standard output; FILE must be a regular file and is never reached "
     "through a symbolic link; a new one is made 0600 (narrower by the umask); in a directory that others can "
     "write, an existing FILE must be fsgrab's user's own, with one link"},
    {'1', "one-event", &Options::oneEvent, nullptr, nullptr, nullptr, "exit after the first event"},
    {'t', "timeout", nullptr, TakeTimeout, "SECS", "a number of seconds",
     "exit with status 3 when SECS pass without an event"},
    {0, "fromfile", nullptr, TakeFromfile, "FILE", "a file",
     "also watch the directories listed in FILE, one per line; a FILE of - is standard input"},
    {0, "backlog", nullptr, TakeBacklog, "SIZE", "a size",
     "hold at most SIZE (64M by default; K, M, G for kibibytes and up) of events for fsgrab while it does not "
     "read them, and as much again (at least 1M) in the kernel while the grabber does not; past that, what waits is "
     "let go and "
     "'events dropped' says so"},
    {'l', "latency", nullptr, TakeLatency, "SECS", "a number of seconds",
     "hold a change back at most SECS (0.001 by default) so that it goes out with the rest of a burst, which costs "
     "less processor time; 0 prints each change the moment it is read. A steady trickle is never held"},
    {'0', "null", &Options::nullTerminated, nullptr, nullptr, nullptr,
     "end each event with a NUL byte instead of a newline"},
    {'q', "quiet", &Options::quiet, nullptr, nullptr, nullptr, "do not say 'watching N directories' once watching"},
    {'s', "syslog", &Options::syslog, nullptr, nullptr, nullptr,
     "send each event to the system log instead of standard output, one record each (the JSON form with --json); "
     "errors go there too"},
    {0, "marks", nullptr, TakeMarks, "KIND", "a kind of mark",
     "how the grabber hears each filesystem: auto (the default: a filesystem mark where the kernel takes one, else "
     "marks on the watched directories), filesystem (only filesystem marks; a watch on a filesystem that takes none "
     "is refused) or directories (marks on the watched directories everywhere: other changes on the filesystem "
     "cost nothing, but a directory made in a watched tree is heard only once the grabber has read of it)"},
    {'g', "grabber", nullptr, TakeGrabber, "PATH", "a path",
     "run this fseventgrabber program (default: the one in fsgrab's own directory)"},
    {'v', "verbose", &Options::verbose, nullptr, nullptr, nullptr,
     "also show the grabber's own messages (which way it listens, and what that costs) and how it ended"},
    {'h', "help", &Options::help, nullptr, nullptr, nullptr, "show this help and exit"},
    {0, "version", &Options::version, nullptr, nullptr, nullptr, "show the version and exit"},
};

// Rows without a letter hold 0, which does not occur in an argument made from a C string, so those
// are reached by long name only.
const KnownOption* ByLetter(char letter) {
    for (const KnownOption& known : kOptions) {
        if (known.letter == letter) {
            return &known;
        }
    }
    return nullptr;
}

// The whole name must match: a shortened form such as --rec is unknown, unlike with getopt_long.
const KnownOption* ByName(const std::string& name) {
    for (const KnownOption& known : kOptions) {
        if (name == known.name) {
            return &known;
        }
    }
    return nullptr;
}

// Always returns false, so that the parser can fill in `error` and give up in one statement.
bool NeedsValue(const KnownOption& known, std::string& error) {
    error = "option '--" + std::string(known.name) + "' needs " + known.needs;
    return false;
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& arguments, Options& options, std::string& error) {
    bool optionsEnded = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Directories and options may be mixed in any order. A lone "-" is too short to be an
        // option and counts as a directory, as does an empty argument; after "--" everything does,
        // even a name that starts with a dash.
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            options.directories.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument[1] == '-') {
            size_t equals = argument.find('=');
            // Cuts the name out from between the dashes and the equals sign: in "--event=created"
            // the sign is at 7, so 7 - 2 = 5 characters from position 2 give "event". Without a
            // sign, npos as the length takes all the rest.
            const KnownOption* known = ByName(argument.substr(2, equals == std::string::npos ? equals : equals - 2));
            if (known == nullptr) {
                error = "unknown option '" + argument.substr(0, equals) + "'";
                return false;
            }
            if (known->take == nullptr) {
                // Even `--json=` is refused, as the sign alone counts as giving a value.
                if (equals != std::string::npos) {
                    error = "option '--" + std::string(known->name) + "' takes no value";
                    return false;
                }
                options.*(known->flag) = true;
                continue;
            }
            std::string value;
            if (equals != std::string::npos) {
                value = argument.substr(equals + 1);
            } else if (i + 1 < arguments.size()) {
                // The next argument is taken whatever it looks like: in "--timeout -5" the -5 goes
                // to TakeTimeout, which refuses it, and is not read as an option. Advancing `i`
                // keeps it from being read again as a directory.
                value = arguments[++i];
            } else {
                return NeedsValue(*known, error);
            }
            // Only the two formats may be empty. For the others an empty value is reported as
            // missing, before their own checks see it.
            if (value.empty() && known->take != TakeFormat && known->take != TakeTimeFormat) {
                return NeedsValue(*known, error);
            }
            if (!known->take(value, options, error)) {
                return false;
            }
        } else {
            // Letters may be grouped; one that takes a value takes the rest of
            // the group, or else the next argument.
            for (size_t letter = 1; letter < argument.size(); ++letter) {
                const KnownOption* known = ByLetter(argument[letter]);
                if (known == nullptr) {
                    error = "unknown option '-" + std::string(1, argument[letter]) + "' in '" + argument + "'";
                    return false;
                }
                if (known->take == nullptr) {
                    options.*(known->flag) = true;
                    continue;
                }
                // In "-rqt5", r and q set their flags and t takes "5"; "-rqt 5" means the same. An
                // equals sign is not special here: "-t=5" hands over "=5", which TakeTimeout
                // refuses.
                std::string value;
                if (letter + 1 < argument.size()) {
                    value = argument.substr(letter + 1);
                } else if (i + 1 < arguments.size()) {
                    value = arguments[++i];
                }
                // Covers both no next argument and an empty one. There is no exception for the
                // formats, as neither has a letter; if one gets a letter, an empty format would be
                // refused here.
                if (value.empty()) {
                    return NeedsValue(*known, error);
                }
                if (!known->take(value, options, error)) {
                    return false;
                }
                // The rest of the group was the value, so its characters must not be read as
                // letters.
                break;
            }
        }
    }
    // Help and version are decided only after all arguments were read, so a wrong option elsewhere
    // on the line is still an error.
    if (options.help || options.version) {
        return true;
    }
    // An empty list is accepted when --fromfile was given; whether that file names any directory
    // is not known yet.
    if (options.directories.empty() && options.fromfile.empty()) {
        error = "no directory given";
        return false;
    }
    return true;
}

// Splits at newlines and keeps blanks inside and around a name. "a\r\n\nb" gives "a" and "b": the
// empty line is skipped, and the last line counts without a newline.
std::vector<std::string> DirectoriesFromList(const std::string& text) {
    std::vector<std::string> directories;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        // Done before the test for empty, so a line holding only a carriage return is skipped too.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            directories.push_back(line);
        }
        start = end + 1;
    }
    return directories;
}

std::vector<OptionDoc> OptionDocs() {
    std::vector<OptionDoc> docs;
    for (const KnownOption& known : kOptions) {
        // A null `value` becomes an empty string, because a std::string cannot be made from a null
        // pointer.
        docs.push_back({known.letter, known.name, known.value == nullptr ? "" : known.value, known.help});
    }
    return docs;
}

std::vector<ExitStatusDoc> ExitStatusDocs() {
    return {
        {kExitStopped, "stopped by Ctrl-C (SIGINT), SIGTERM, SIGHUP or a closed standard output, or after -1's event"},
        {kExitFailed,
         "the grabber could not be run, could not start watching (for instance without root rights) or ended on its "
         "own, or standard output is closed at start"},
        {kExitUsage, "a wrong command line, DIR, pattern, format or file"},
        {kExitTimedOut, "-t's time passed without an event"},
    };
}

std::string VersionText() {
    return std::string("fsgrab ") + KIV_FILEEVENT_VERSION + "\n";
}

}  // namespace Fsgrab
