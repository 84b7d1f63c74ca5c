#include "CommandLine.h"

#include <cerrno>
#include <cstdlib>

namespace Fsgrab {

namespace {

// One option: its letter (0: none), its long name, and what it does with the
// value it takes (null: it takes none, and `flag` is set instead).
struct KnownOption {
    char letter;
    const char* name;
    bool Options::*flag;
    bool (*take)(const std::string& value, Options& options, std::string& error);
    const char* valueName;
};

bool TakeGrabber(const std::string& value, Options& options, std::string&) {
    options.grabber = value;
    return true;
}

bool TakeEvents(const std::string& value, Options& options, std::string&) {
    options.eventLists.push_back(value);
    return true;
}

bool TakeInclude(const std::string& value, Options& options, std::string&) {
    options.includes.push_back(value);
    return true;
}

bool TakeExclude(const std::string& value, Options& options, std::string&) {
    options.excludes.push_back(value);
    return true;
}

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

bool TakeTimeout(const std::string& value, Options& options, std::string& error) {
    char* end = nullptr;
    errno = 0;
    long seconds = strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno != 0 || seconds < 0 || seconds > 1000000000) {
        error = "option '--timeout' needs a whole number of seconds, not '" + value + "'";
        return false;
    }
    options.timeoutSeconds = static_cast<int>(seconds);
    return true;
}

const KnownOption kOptions[] = {
    {'r', "recursive", &Options::recursive, nullptr, nullptr},
    {0, "json", &Options::json, nullptr, nullptr},
    {0, "resync", &Options::resync, nullptr, nullptr},
    {'e', "event", nullptr, TakeEvents, "a list"},
    {0, "include", nullptr, TakeInclude, "a pattern"},
    {0, "exclude", nullptr, TakeExclude, "a pattern"},
    {0, "timefmt", nullptr, TakeTimeFormat, "a format"},
    {0, "format", nullptr, TakeFormat, "a format"},
    {'o', "outfile", nullptr, TakeOutfile, "a file"},
    {'1', "one-event", &Options::oneEvent, nullptr, nullptr},
    {'t', "timeout", nullptr, TakeTimeout, "a number of seconds"},
    {0, "fromfile", nullptr, TakeFromfile, "a file"},
    {'0', "null", &Options::nullTerminated, nullptr, nullptr},
    {'q', "quiet", &Options::quiet, nullptr, nullptr},
    {'s', "syslog", &Options::syslog, nullptr, nullptr},
    {'g', "grabber", nullptr, TakeGrabber, "a path"},
    {'v', "verbose", &Options::verbose, nullptr, nullptr},
    {'h', "help", &Options::help, nullptr, nullptr},
    {0, "version", &Options::version, nullptr, nullptr},
};

const KnownOption* ByLetter(char letter) {
    for (const KnownOption& known : kOptions) {
        if (known.letter == letter) {
            return &known;
        }
    }
    return nullptr;
}

const KnownOption* ByName(const std::string& name) {
    for (const KnownOption& known : kOptions) {
        if (name == known.name) {
            return &known;
        }
    }
    return nullptr;
}

bool NeedsValue(const KnownOption& known, std::string& error) {
    error = "option '--" + std::string(known.name) + "' needs " + known.valueName;
    return false;
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& arguments, Options& options, std::string& error) {
    bool optionsEnded = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            options.directories.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument[1] == '-') {
            size_t equals = argument.find('=');
            const KnownOption* known = ByName(argument.substr(2, equals == std::string::npos ? equals : equals - 2));
            if (known == nullptr) {
                error = "unknown option '" + argument.substr(0, equals) + "'";
                return false;
            }
            if (known->take == nullptr) {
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
                value = arguments[++i];
            } else {
                return NeedsValue(*known, error);
            }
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
                std::string value;
                if (letter + 1 < argument.size()) {
                    value = argument.substr(letter + 1);
                } else if (i + 1 < arguments.size()) {
                    value = arguments[++i];
                }
                if (value.empty()) {
                    return NeedsValue(*known, error);
                }
                if (!known->take(value, options, error)) {
                    return false;
                }
                break;
            }
        }
    }
    if (options.help || options.version) {
        return true;
    }
    if (options.directories.empty() && options.fromfile.empty()) {
        error = "no directory given";
        return false;
    }
    return true;
}

std::vector<std::string> DirectoriesFromList(const std::string& text) {
    std::vector<std::string> directories;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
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

std::string HelpText() {
    return "Usage: fsgrab [options] DIR...\n"
           "Watch directories and print one line per file event until interrupted.\n"
           "\n"
           "Each DIR is made absolute and canonical (symbolic links resolved) before it\n"
           "is watched, since events report resolved paths. A DIR that does not exist, is\n"
           "not a directory or is not valid UTF-8 is an error, and nothing is started.\n"
           "Without -r only entries directly inside DIR are reported. Names beginning\n"
           "with '.' are not reported, nor the modifications fsgrab makes itself to\n"
           "a file that its output (-o FILE included) or error output goes to.\n"
           "\n"
           "Options:\n"
           "  -r, --recursive   also report events in all subdirectories\n"
           "      --json        print JSON Lines instead of text lines\n"
           "      --resync      after events were dropped, rescan each DIR and print what\n"
           "                    changed (see Resync below)\n"
           "  -e, --event LIST  report only these events, a comma-separated list of\n"
           "                    created, deleted, renamed and modified (each for files\n"
           "                    and directories alike); 'events dropped' is always shown\n"
           "      --include REGEX\n"
           "                    report only events whose path matches this POSIX extended\n"
           "                    regular expression (anywhere in the full path; anchor it\n"
           "                    with ^ and $); a rename matches when either path does\n"
           "      --exclude REGEX\n"
           "                    leave out events whose path matches; both may be repeated\n"
           "      --timefmt FMT put the time fsgrab received the event, as strftime(3)\n"
           "                    formats it with FMT, in front of each text line; %f\n"
           "                    there is the microseconds (000000 to 999999)\n"
           "      --format FMT  print each event as FMT: %e the event (created, deleted,\n"
           "                    renamed, modified, dropped), %k the kind (file, dir),\n"
           "                    %p the path, %n the new path of a rename, %w the watched\n"
           "                    DIR, %T the time (as --timefmt, or RFC 3339), %% a '%'\n"
           "  -o, --outfile FILE\n"
           "                    append the output to FILE instead of standard output\n"
           "  -1, --one-event   exit after the first event\n"
           "  -t, --timeout SECS\n"
           "                    exit with status 3 when SECS pass without an event\n"
           "      --fromfile FILE\n"
           "                    also watch the directories listed in FILE, one per line\n"
           "                    (- for standard input)\n"
           "  -0, --null        end each event with a NUL byte instead of a newline\n"
           "  -q, --quiet       do not say 'watching N directories' once watching\n"
           "  -s, --syslog      send each event to the system log instead of standard\n"
           "                    output, one record each (the JSON form with --json);\n"
           "                    errors go there too\n"
           "  -g, --grabber PATH\n"
           "                    run this fseventgrabber program (default: the one in\n"
           "                    fsgrab's own directory)\n"
           "  -v, --verbose     also show the grabber's own messages and how it ended\n"
           "  -h, --help        show this help and exit\n"
           "      --version     show the version and exit\n"
           "\n"
           "Text lines:\n"
           "  created PATH       deleted PATH       modified PATH      renamed OLD -> NEW\n"
           "  created dir PATH   deleted dir PATH   renamed dir OLD -> NEW\n"
           "  events dropped     (the kernel lost events; rescan if you keep state)\n"
           "  rescan: EVENT      (--resync) a change the rescan found, e.g.\n"
           "                     \"rescan: created PATH\"\n"
           "  resync done        (--resync) the end of the rescan's changes\n"
           "  In paths a backslash reads \\\\, tab, newline and carriage return \\t \\n \\r,\n"
           "  other control characters and bytes that are not valid UTF-8 \\xHH, and\n"
           "  the C1 controls, U+2028 and U+2029 \\uHHHH, so each event is one line; the\n"
           "  space of a \" -> \" inside a path reads \\x20, so that a rename splits at its\n"
           "  one \" -> \". --format escapes paths the same way.\n"
           "\n"
           "JSON lines (--json), keys in this order:\n"
           "  {\"time\":T,\"event\":\"created\"|\"deleted\"|\"renamed\"|\"modified\",\n"
           "   \"kind\":\"file\"|\"dir\",\"path\":...,\"new_path\":... (renames only),\n"
           "   \"watch\":DIR,\"cookie\":N}\n"
           "  {\"time\":T,\"event\":\"dropped\"}\n"
           "  With --resync, a change the rescan found carries \"resync\":true as its last\n"
           "  key, and {\"time\":T,\"event\":\"resync_done\"} ends the rescan's changes.\n"
           "  T is the time fsgrab received the event, RFC 3339 with microseconds and\n"
           "  the UTC offset (2024-05-01T09:30:00.123456+02:00). \"watch\" is the\n"
           "  canonical DIR that reported the event and \"cookie\" its number (1 for the\n"
           "  first DIR, 2 for the second, ...; those of --fromfile come after the\n"
           "  command line's). A path that is not valid UTF-8 shows each invalid byte\n"
           "  as U+FFFD in \"path\" (\"new_path\") and carries its exact bytes,\n"
           "  base64-encoded, in \"path_base64\" (\"new_path_base64\").\n"
           "\n"
           "Once the grabber has taken every watch, fsgrab says 'watching N directories'\n"
           "on standard error. When a watched DIR itself is moved away or deleted, it\n"
           "says that its watch now sees nothing, and goes on.\n"
           "\n"
           "Resync (--resync): fsgrab keeps a snapshot of each DIR (path, kind, size,\n"
           "modification time and inode of every entry), read at the start and kept\n"
           "current from the events. After an \"events dropped\" line it rescans every\n"
           "DIR and prints the differences: created, deleted, modified (size or time),\n"
           "renamed (an inode that moved), then \"resync done\". Events that come during\n"
           "the rescan follow it, without those it already reported. Costs, measured\n"
           "with 100,000 files in 1,000 directories on tmpfs: about 76 bytes of memory\n"
           "per entry (twice that while a tree is being read); the snapshot and each\n"
           "rescan take about as long as find listing sizes, times and inodes (0.3 s;\n"
           "a rescan within 0.8 to 1.0 times find's time). A rescan that takes longer\n"
           "than a second shows its progress on standard error; a directory that cannot\n"
           "be read completely is named there, and the rest is still compared.\n"
           "\n"
           "Watching needs root rights. The grabber's error messages are shown on\n"
           "standard error. Ctrl-C (SIGINT), SIGTERM, SIGHUP or a closed standard output\n"
           "stops the grabber and ends fsgrab.\n"
           "\n"
           "Exit status: 0 when stopped that way or after -1's event; 1 when the grabber\n"
           "could not be run, could not start watching (for instance without root\n"
           "rights) or ended on its own, or when standard output is closed at start;\n"
           "2 for a wrong command line, DIR, pattern, format or file; 3 when -t's time\n"
           "passed without an event.\n";
}

std::string VersionText() {
    return std::string("fsgrab ") + KIV_FILEEVENT_VERSION + "\n";
}

}  // namespace Fsgrab
