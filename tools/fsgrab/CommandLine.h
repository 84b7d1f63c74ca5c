#pragma once

#include <string>
#include <vector>

// fsgrab's command line.
namespace Fsgrab {

// Exit statuses, as --help tells them.
constexpr int kExitStopped = 0;   // stopped by a signal, a closed output, or after -1's event
constexpr int kExitFailed = 1;    // the grabber could not run or watch, or ended on its own
constexpr int kExitUsage = 2;     // a wrong command line, DIR or file named on it
constexpr int kExitTimedOut = 3;  // -t: no event came in time

struct Options {
    bool recursive = false;
    bool json = false;
    bool resync = false;
    bool verbose = false;
    bool quiet = false;
    bool oneEvent = false;
    bool nullTerminated = false;
    bool syslog = false;
    bool help = false;
    bool version = false;
    std::string grabber;                  // empty: the fseventgrabber beside fsgrab
    std::string marks;                    // --marks KIND; empty: the grabber's own choice
    std::vector<std::string> eventLists;  // each -e LIST, as given
    std::vector<std::string> includes;    // --include REGEX
    std::vector<std::string> excludes;    // --exclude REGEX
    bool hasTimeFormat = false;
    std::string timeFormat;
    bool hasFormat = false;
    std::string format;
    std::string outfile;
    int timeoutSeconds = 0;        // 0: none
    int latencyMicroseconds = -1;  // -l; -1: the grabber's own default
    long long backlogBytes = -1;   // --backlog; -1: the grabber's own default
    std::string fromfile;
    std::vector<std::string> directories;
};

// Reads the arguments after the program name. False with `error` naming the
// offending argument; --help and --version need no directory, nor does
// --fromfile, whose directories the caller reads.
bool ParseCommandLine(const std::vector<std::string>& arguments, Options& options, std::string& error);

// The directories named in `text`, one per line; empty lines are skipped and
// a carriage return before a newline is dropped.
std::vector<std::string> DirectoriesFromList(const std::string& text);

// One option as the documentation shows it: its letter (0: none), long name,
// the name of its value (empty: it takes none) and one paragraph saying what
// it does. --help, the manual page and the shell completion are all made from
// the parser's own table, in its order.
struct OptionDoc {
    char letter;
    std::string name;
    std::string value;
    std::string help;
};
std::vector<OptionDoc> OptionDocs();

// The exit statuses above, each with what it means, for --help and the manual.
struct ExitStatusDoc {
    int status;
    std::string meaning;
};
std::vector<ExitStatusDoc> ExitStatusDocs();

std::string HelpText();
std::string VersionText();

}  // namespace Fsgrab
