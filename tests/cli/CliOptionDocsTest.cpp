// Every option monodar-cli's parser takes is documented where a user looks for it: the --help
// output, the bash completion and the man page. The list comes from the parser itself, so an
// option added without its documentation fails here.

#include "CliRunner.h"

#include "cli/Options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

using namespace monodar::test;

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// roff writes a dash as "\-"; "\-\-samples" reads as "--samples".
std::string Unescaped(const std::string& roff) {
    std::string text;
    for (size_t k = 0; k < roff.size(); ++k) {
        if (roff[k] == '\\' && k + 1 < roff.size() && roff[k + 1] == '-') continue;
        text += roff[k];
    }
    return text;
}

bool IsNamePart(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
}

// `option` stands in `text` as a word of its own: "-n" is not found in "--json" or "-nx".
bool Mentions(const std::string& text, const std::string& option) {
    for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
        const bool startsWord = at == 0 || !IsNamePart(text[at - 1]);
        const size_t end = at + option.size();
        const bool endsWord = end == text.size() || !IsNamePart(text[end]);
        if (startsWord && endsWord) return true;
    }
    return false;
}

TEST(CliOptionDocs, EveryOptionInHelpCompletionAndManPage) {
    const std::vector<std::string> options = monodar::cli::OptionNames();
    // The list is the parser's: the options every run has are in it.
    for (const char* always : {"-h", "--help", "--version", "-n", "--samples", "--format"})
        EXPECT_NE(std::find(options.begin(), options.end(), always), options.end()) << always;

    const CliRun help = RunCli({"--help"});
    ASSERT_EQ(help.Exit, 0) << help.Err;
    const struct {
        const char* Where;
        std::string Text;
    } documents[] = {
        {"--help", help.Out},
        {"monodar-cli.bash", ReadText(MONODAR_CLI_SOURCE_DIR "/monodar-cli.bash")},
        {"monodar-cli.1", Unescaped(ReadText(MONODAR_CLI_SOURCE_DIR "/monodar-cli.1"))},
    };
    for (const auto& document : documents) {
        ASSERT_FALSE(document.Text.empty()) << document.Where;
        for (const std::string& option : options)
            EXPECT_TRUE(Mentions(document.Text, option)) << option << " is missing from " << document.Where;
    }
}

}  // namespace
