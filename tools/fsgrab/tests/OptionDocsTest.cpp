// Every place that lists fsgrab's options lists the parser's own: the README's
// table here, so that an option added to the parser's table and nowhere else
// fails this test until the README names it too.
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

TEST(OptionDocsTest, TheReadmeTableListsEveryOptionAndNoOther) {
    const std::string readme = ReadFile(README_PATH);
    ASSERT_FALSE(readme.empty()) << README_PATH;
    EXPECT_EQ(NamesInReadmeTable(readme, "## fsgrab's options"), NamesInTable());
}

}  // namespace
