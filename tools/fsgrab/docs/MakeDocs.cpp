// Fills a template with what fsgrab's option table says, so that the manual
// page and the shell completion list exactly the options --help does:
//   fsgrab_make_docs manual|completion TEMPLATE OUTPUT [NAME=VALUE]...
// A line of the template that is only @KIV_OPTIONS@ (or another section's
// name) is replaced by that section; @NAME@ inside a line is replaced by the
// VALUE given for it (the version, the installed paths).
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "CommandLine.h"
#include "EventFilter.h"

namespace {

// Text for roff: a backslash is \e, a dash that begins a word (an option) is
// a minus sign, and a line may not begin with a control character.
std::string Roff(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool wordStart = i == 0 || text[i - 1] == ' ' || text[i - 1] == '(' || text[i - 1] == '-';
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-' && wordStart) {
            out += "\\-";
        } else {
            out += c;
        }
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) {
        out.insert(0, "\\&");
    }
    return out;
}

std::string ManualOptions() {
    std::string out;
    for (const Fsgrab::OptionDoc& option : Fsgrab::OptionDocs()) {
        out += ".TP\n";
        if (option.letter != 0) {
            out += std::string("\\fB\\-") + option.letter + "\\fR, ";
        }
        out += "\\fB\\-\\-" + Roff(option.name) + "\\fR";
        if (!option.value.empty()) {
            out += " \\fI" + option.value + "\\fR";
        }
        out += "\n" + Roff(option.help) + "\n";
    }
    return out;
}

std::string ManualExitStatuses() {
    std::string out;
    for (const Fsgrab::ExitStatusDoc& exit : Fsgrab::ExitStatusDocs()) {
        out += ".TP\n.B " + std::to_string(exit.status) + "\n" + Roff(exit.meaning) + "\n";
    }
    return out;
}

// What an option's value is, to the completion.
enum class Value { None, File, Other };

Value ValueOf(const Fsgrab::OptionDoc& option) {
    if (option.value.empty()) {
        return Value::None;
    }
    return option.value == "FILE" || option.value == "PATH" ? Value::File : Value::Other;
}

// The names of the options whose value is `wanted` (all of them without),
// short and long, each after `separator`.
std::string Names(const char* separator, const Value* wanted) {
    std::string out;
    for (const Fsgrab::OptionDoc& option : Fsgrab::OptionDocs()) {
        if (wanted != nullptr && ValueOf(option) != *wanted) {
            continue;
        }
        if (option.letter != 0) {
            out += (out.empty() ? "" : separator) + std::string("-") + option.letter;
        }
        out += (out.empty() ? "" : separator) + std::string("--") + option.name;
    }
    // An empty case pattern would not parse; this one matches no word.
    return out.empty() ? "''" : out;
}

bool Fill(const std::string& templatePath, const std::string& outputPath,
          const std::map<std::string, std::string>& sections) {
    std::ifstream input(templatePath);
    if (!input) {
        fprintf(stderr, "fsgrab_make_docs: cannot read %s\n", templatePath.c_str());
        return false;
    }
    std::ostringstream out;
    std::string line;
    while (std::getline(input, line)) {
        auto whole = sections.find(line);
        if (whole != sections.end()) {
            out << whole->second;
            continue;
        }
        for (const auto& section : sections) {
            for (size_t at = line.find(section.first); at != std::string::npos;
                 at = line.find(section.first, at + section.second.size())) {
                line.replace(at, section.first.size(), section.second);
            }
        }
        out << line << '\n';
    }
    std::ofstream output(outputPath);
    output << out.str();
    output.close();
    if (!output) {
        fprintf(stderr, "fsgrab_make_docs: cannot write %s\n", outputPath.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: fsgrab_make_docs manual|completion TEMPLATE OUTPUT [NAME=VALUE]...\n");
        return 2;
    }
    const std::string mode = argv[1];
    std::map<std::string, std::string> sections;
    for (int i = 4; i < argc; ++i) {
        const std::string value = argv[i];
        const size_t equals = value.find('=');
        if (equals == std::string::npos) {
            fprintf(stderr, "fsgrab_make_docs: '%s' is not NAME=VALUE\n", argv[i]);
            return 2;
        }
        sections["@" + value.substr(0, equals) + "@"] = value.substr(equals + 1);
    }
    if (mode == "manual") {
        sections["@KIV_OPTIONS@"] = ManualOptions();
        sections["@KIV_EXIT_STATUSES@"] = ManualExitStatuses();
    } else if (mode == "completion") {
        const Value file = Value::File;
        const Value other = Value::Other;
        sections["@KIV_OPTIONS@"] = Names(" ", nullptr);
        sections["@KIV_FILE_OPTIONS@"] = Names("|", &file);
        sections["@KIV_VALUE_OPTIONS@"] = Names("|", &other);
        std::string events;
        for (const std::string& name : Fsgrab::EventNames()) {
            events += (events.empty() ? "" : " ") + name;
        }
        sections["@KIV_EVENT_NAMES@"] = events;
    } else {
        fprintf(stderr, "fsgrab_make_docs: no such mode '%s'\n", argv[1]);
        return 2;
    }
    return Fill(argv[2], argv[3], sections) ? 0 : 1;
}
