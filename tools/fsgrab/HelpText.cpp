#include "CommandLine.h"

#include <string>

namespace Fsgrab {

namespace {

// Together with kHelpColumn this leaves 58 columns for an option's paragraph.
constexpr size_t kWidth = 78;       // --help fits a terminal of 80 columns
constexpr size_t kHelpColumn = 20;  // where an option's paragraph begins

// Added as it stands, without Wrap, so a change to the wording needs its line breaks set again by
// hand. It ends in a blank line, which separates it from the "Options:" heading.
const char kBeforeOptions[] =
    "Usage: fsgrab [options] DIR...\n"
    "Watch directories and print one line per file event until interrupted.\n"
    "\n"
    "Each DIR is made absolute and canonical (symbolic links resolved) before it\n"
    "is watched, since events report resolved paths. A DIR that does not exist, is\n"
    "not a directory or is not valid UTF-8 is an error, and nothing is started.\n"
    "Without -r only entries directly inside DIR are reported. Names beginning\n"
    "with '.' are not reported, nor the modifications fsgrab makes itself to\n"
    "a file that its output (-o FILE included) or error output goes to.\n"
    "\n";

const char kAfterOptions[] =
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
    "on standard error. A DIR whose filesystem cannot report its changes (procfs,\n"
    "sysfs, ...) is refused there with the reason; fsgrab goes on with the DIRs\n"
    "that took, and N counts only those. When a watched DIR itself is moved away\n"
    "or deleted, it says that its watch now sees nothing, and goes on.\n"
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
    "Without root, fsgrab watches the trees its user may read, by a mark on each\n"
    "directory (one of /proc/sys/fs/fanotify/max_user_marks each); with root, by a\n"
    "mark on each filesystem. -v says which. The grabber's error messages are\n"
    "shown on standard error. Ctrl-C (SIGINT), SIGTERM, SIGHUP or a closed\n"
    "standard output stops the grabber and ends fsgrab.\n"
    "\n";

// `text` in lines of at most kWidth columns, each after `indent` spaces; the
// first line continues `line`, which is padded to the indent.
void Wrap(const std::string& text, size_t indent, std::string line, std::string& out) {
    size_t start = 0;
    while (start < text.size()) {
        // Only spaces separate words. A newline inside `text` would be taken as part of a word and
        // upset the column count, so the table texts have to be free of them.
        size_t end = text.find(' ', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(start, end - start);
        start = end + 1;
        // A line of 70 columns still takes a word of 7 (70 + 1 + 7 = 78), but one of 8 starts a
        // new line. The first test asks whether the line already reaches past the indent: a word
        // too long for any line is then placed alone on its own line and runs over, instead of
        // leaving an empty line before it.
        if (line.size() > indent && line.size() + 1 + word.size() > kWidth) {
            out += line + "\n";
            line.clear();
        }
        // True for a fresh line and for a short head, which are padded to the indent and need no
        // further space. Later words, or a head that already fills the indent, get a single space
        // instead.
        if (line.size() < indent) {
            line.resize(indent, ' ');
        } else {
            line += ' ';
        }
        line += word;
    }
    // The last line is still unwritten when the words run out. With an empty `text` this writes
    // just the head.
    out += line + "\n";
}

}  // namespace

std::string HelpText() {
    std::string help = kBeforeOptions;
    help += "Options:\n";
    for (const OptionDoc& option : OptionDocs()) {
        // A letter of 0 means the option has only a long name. Both beginnings are eight
        // characters wide, so the long names line up whether or not there is a letter.
        std::string head = option.letter != 0 ? std::string("  -") + option.letter + ", --" : "      --";
        head += option.name;
        if (!option.value.empty()) {
            head += " " + option.value;
        }
        // A head that leaves less than two spaces before the column puts its
        // paragraph on the next line, so that the two never read as one.
        if (head.size() + 2 > kHelpColumn) {
            help += head + "\n";
            head.clear();
        }
        Wrap(option.help, kHelpColumn, head, help);
    }
    help += "\n";
    help += kAfterOptions;
    help += "Exit status:\n";
    for (const ExitStatusDoc& exit : ExitStatusDocs()) {
        // A one-digit status makes a head of three characters, padded to five, so two spaces
        // follow the number; a two-digit one leaves one space. Three digits fill the indent, and
        // Wrap then adds the space itself.
        Wrap(exit.meaning, 5, "  " + std::to_string(exit.status), help);
    }
    help +=
        "\nThe manual page fsgrab(1) tells more: what fsgrab keeps safe as root, what the\n"
        "kernel leaves out, and examples.\n";
    return help;
}

}  // namespace Fsgrab
