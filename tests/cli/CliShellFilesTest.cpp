// The files installed beside monodar-cli for the shell and for man: each must know every option
// that --help lists, so that a new option is not forgotten in them.
#include "CliRunner.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

using namespace monodar::test;

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// "--samples", "-n", ... from the help's option lines ("  -n,--samples N=50   ...").
std::set<std::string> HelpOptions() {
    const CliRun help = RunCli({"--help"});
    EXPECT_EQ(help.Exit, 0);
    std::set<std::string> options;
    const std::regex line(R"(^  (-[-\w]+)(?:,(--[-\w]+))?)");
    for (const std::string& l : Lines(help.Out)) {
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        options.insert(m[1]);
        if (m[2].matched) options.insert(m[2]);
    }
    return options;
}

// `word` in `text` with no letter, digit, '_' or '-' right before or after it ("-n" is not found
// in "--samples", "--json" not in "--jsonl").
bool HasWord(const std::string& text, const std::string& word) {
    auto part = [](char ch) { return std::isalnum((unsigned char)ch) || ch == '_' || ch == '-'; };
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const size_t end = at + word.size();
        if ((at == 0 || !part(text[at - 1])) && (end == text.size() || !part(text[end]))) return true;
    }
    return false;
}

TEST(CliShellFiles, CompletionAndManPageKnowEveryOption) {
    const std::set<std::string> options = HelpOptions();
    // The ones this check must see at least, so that a change to the help's layout cannot pass
    // it by finding nothing.
    for (const char* known : {"-n", "--samples", "--json", "--shard", "--skip-done", "--version"})
        EXPECT_TRUE(options.count(known)) << known;

    const std::pair<const char*, std::string> files[] = {
        {"completion", std::string(MONODAR_CLI_SOURCE_DIR) + "/monodar-cli.bash"},
        {"man page", std::string(MONODAR_CLI_SOURCE_DIR) + "/monodar-cli.1"},
    };
    for (const auto& [name, path] : files) {
        SCOPED_TRACE(name);
        std::string text = Slurp(path);
        // The completion's list of options: the words after "compgen -W '-h", to the quote.
        if (const size_t list = text.find("compgen -W '-h "); list != std::string::npos)
            text = text.substr(list, text.find('\'', list + 12) - list);
        for (const std::string& option : options) {
            // roff writes a dash as "\-".
            std::string roff;
            for (char ch : option) roff += ch == '-' ? std::string("\\-") : std::string(1, ch);
            EXPECT_TRUE(HasWord(text, option) || HasWord(text, roff)) << option;
        }
    }
}

}  // namespace
