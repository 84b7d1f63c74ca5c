#include "CommandLine.h"

namespace Fsgrab {

namespace {

// A short option that takes no value; false for an unknown letter.
bool SetFlag(char letter, Options& options) {
    switch (letter) {
        case 'r':
            options.recursive = true;
            return true;
        case 'v':
            options.verbose = true;
            return true;
        case 'h':
            options.help = true;
            return true;
    }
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
        } else if (argument == "--recursive") {
            options.recursive = true;
        } else if (argument == "--json") {
            options.json = true;
        } else if (argument == "--verbose") {
            options.verbose = true;
        } else if (argument == "--help") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else if (argument == "--grabber" || argument == "-g") {
            if (i + 1 == arguments.size()) {
                error = "option '" + argument + "' needs a path";
                return false;
            }
            options.grabber = arguments[++i];
        } else if (argument.compare(0, 10, "--grabber=") == 0) {
            options.grabber = argument.substr(10);
            if (options.grabber.empty()) {
                error = "option '--grabber' needs a path";
                return false;
            }
        } else if (argument[1] == '-') {
            error = "unknown option '" + argument + "'";
            return false;
        } else {
            for (size_t letter = 1; letter < argument.size(); ++letter) {
                if (!SetFlag(argument[letter], options)) {
                    error = "unknown option '-" + std::string(1, argument[letter]) + "' in '" + argument + "'";
                    return false;
                }
            }
        }
    }
    if (options.help || options.version) {
        return true;
    }
    if (options.directories.empty()) {
        error = "no directory given";
        return false;
    }
    return true;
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
           "a file that its output or error output goes to.\n"
           "\n"
           "Options:\n"
           "  -r, --recursive   also report events in all subdirectories\n"
           "      --json        print JSON Lines instead of text lines\n"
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
           "  In paths a backslash reads \\\\, tab, newline and carriage return \\t \\n \\r,\n"
           "  other control characters and bytes that are not valid UTF-8 \\xHH, and\n"
           "  the C1 controls, U+2028 and U+2029 \\uHHHH, so each event is one line.\n"
           "\n"
           "JSON lines (--json), keys in this order:\n"
           "  {\"event\":\"created\"|\"deleted\"|\"renamed\"|\"modified\",\"kind\":\"file\"|\"dir\",\n"
           "   \"path\":...,\"new_path\":... (renames only),\"watch\":DIR,\"cookie\":N}\n"
           "  {\"event\":\"dropped\"}\n"
           "  \"watch\" is the canonical DIR that reported the event and \"cookie\" its\n"
           "  number (1 for the first DIR, 2 for the second, ...). A path that is not\n"
           "  valid UTF-8 shows each invalid byte as U+FFFD in \"path\" (\"new_path\") and\n"
           "  carries its exact bytes, base64-encoded, in \"path_base64\" (\"new_path_base64\").\n"
           "\n"
           "Watching needs root rights. The grabber's error messages are shown on\n"
           "standard error. Ctrl-C (SIGINT), SIGTERM, SIGHUP or a closed standard output\n"
           "stops the grabber and ends fsgrab.\n"
           "\n"
           "Exit status: 0 when stopped that way; 1 when the grabber could not be run,\n"
           "could not start watching (for instance without root rights) or ended on its\n"
           "own; 2 for a wrong command line or DIR.\n";
}

std::string VersionText() {
    return std::string("fsgrab ") + KIV_FILEEVENT_VERSION + "\n";
}

}  // namespace Fsgrab
