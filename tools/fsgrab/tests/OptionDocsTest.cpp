// Every place that lists fsgrab's options lists the parser's own: --help, the
// manual page and the completion, which are made from its table, and the
// README's table, written by hand, so that an option added to the parser's
// table fails here until the README names it too.
#include "CommandLine.h"

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// "-r", "--recursive", "--event LIST": each way the option table lets a
// command line name an option, with the name of its value.
std::set<std::string> NamesInTable() {
    std::set<std::string> names;
    for (const Fsgrab::OptionDoc& option : Fsgrab::OptionDocs()) {
        if (option.letter != 0) {
            names.insert(std::string("-") + option.letter);
        }
        names.insert("--" + option.name + (option.value.empty() ? "" : " " + option.value));
    }
    return names;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The code spans of the first column of the table under `heading`.
std::set<std::string> NamesInReadmeTable(const std::string& readme, const std::string& heading) {
    std::set<std::string> names;
    size_t at = readme.find("\n" + heading + "\n");
    if (at == std::string::npos) {
        return names;
    }
    std::istringstream lines(readme.substr(at + heading.size() + 2));
    std::string line;
    bool inTable = false;
    while (std::getline(lines, line)) {
        if (line.rfind("|", 0) != 0) {
            if (inTable) {
                break;
            }
            continue;
        }
        inTable = true;
        const std::string cell = line.substr(1, line.find('|', 1) - 1);
        for (size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
            const size_t close = cell.find('`', open + 1);
            if (close == std::string::npos) {
                break;
            }
            names.insert(cell.substr(open + 1, close - open - 1));
            open = close + 1;
        }
    }
    return names;
}

// The option heads of --help: "  -e, --event LIST  report ..." and
// "      --include REGEX" give "-e" and "--event LIST", "--include REGEX".
std::set<std::string> NamesInHelp(const std::string& help) {
    std::set<std::string> names;
    std::istringstream lines(help.substr(help.find("\nOptions:\n") + 1));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && !line.empty()) {
        if (line.rfind("  -", 0) != 0 && line.rfind("      --", 0) != 0) {
            continue;  // a paragraph's later line
        }
        std::string head = line.substr(line.find('-'));
        head = head.substr(0, head.find("  "));
        for (size_t comma; (comma = head.find(", ")) != std::string::npos; head = head.substr(comma + 2)) {
            names.insert(head.substr(0, comma));
        }
        names.insert(head);
    }
    return names;
}

// The tags of the manual page's OPTIONS section, fonts and escapes taken out:
// "\fB\-e\fR, \fB\-\-event\fR \fILIST\fR" gives "-e" and "--event LIST".
std::set<std::string> NamesInManual(const std::string& page) {
    std::set<std::string> names;
    const size_t start = page.find("\n.SH OPTIONS\n");
    if (start == std::string::npos) {
        return names;
    }
    std::istringstream lines(page.substr(start + 1, page.find("\n.SH ", start + 1) - start));
    std::string line;
    while (std::getline(lines, line)) {
        if (line != ".TP" || !std::getline(lines, line)) {
            continue;
        }
        std::string tag;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line.compare(i, 2, "\\f") == 0) {
                i += 2;
            } else if (line.compare(i, 2, "\\-") == 0) {
                tag += '-';
                ++i;
            } else {
                tag += line[i];
            }
        }
        for (size_t comma; (comma = tag.find(", ")) != std::string::npos; tag = tag.substr(comma + 2)) {
            names.insert(tag.substr(0, comma));
        }
        names.insert(tag);
    }
    return names;
}

// The words the completion offers for an option: compgen -W '...'.
std::set<std::string> WordsInCompletion(const std::string& script) {
    std::set<std::string> words;
    const size_t start = script.find("compgen -W '");
    if (start == std::string::npos) {
        return words;
    }
    std::istringstream list(script.substr(start + 12, script.find('\'', start + 12) - start - 12));
    for (std::string word; list >> word;) {
        words.insert(word);
    }
    return words;
}

TEST(OptionDocsTest, HelpListsEveryOptionWithItsValue) {
    EXPECT_EQ(NamesInHelp(Fsgrab::HelpText()), NamesInTable());
}

TEST(OptionDocsTest, TheManualPageListsEveryOptionWithItsValue) {
    const std::string page = ReadFile(MANUAL_PAGE);
    ASSERT_FALSE(page.empty()) << MANUAL_PAGE;
    EXPECT_EQ(NamesInManual(page), NamesInTable());
    EXPECT_EQ(page.find("@KIV_"), std::string::npos) << "a name left unfilled";
}

TEST(OptionDocsTest, TheCompletionOffersEveryOption) {
    const std::string script = ReadFile(COMPLETION);
    ASSERT_FALSE(script.empty()) << COMPLETION;
    std::set<std::string> expected;
    for (const std::string& name : NamesInTable()) {
        expected.insert(name.substr(0, name.find(' ')));
    }
    EXPECT_EQ(WordsInCompletion(script), expected);
    EXPECT_EQ(script.find("@KIV_"), std::string::npos) << "a name left unfilled";
}

TEST(OptionDocsTest, TheReadmeTableListsEveryOptionAndNoOther) {
    const std::string readme = ReadFile(README_PATH);
    ASSERT_FALSE(readme.empty()) << README_PATH;
    EXPECT_EQ(NamesInReadmeTable(readme, "## fsgrab's options"), NamesInTable());
}

}  // namespace
