// The bash completion and the kiv(1) page the build writes from kiv's own option definitions:
// the completion, sourced into bash, offers the commands, options and values of what is typed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kiv/testing/program_run.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::cli {
namespace {

std::string read_text(const char* path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), {}};
}

// What the completion offers for `words`, the last one being completed, one per line. Files
// are completed from / .
std::string completions(const std::string& words) {
  const testing::TempDir dir;
  const std::string script = std::string("cd / && source '") + KIV_BASH_COMPLETION +
                             "' && COMP_WORDS=(" + words +
                             ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _kiv; "
                             "printf '%s\\n' \"${COMPREPLY[@]}\"";
  return testing::run_program({"/bin/bash", "-c", script}, dir.path()).out;
}

TEST(HelpDocuments, CompletionOffersCommandsOptionsAndValues) {
  const struct {
    std::string words;
    std::string offered;
  } cases[] = {
      {"kiv pack", "package\n"},
      {"kiv package ''",
       "show\nvalidate\ntile-image\nbuild\n-v\n--verbose\n-q\n--quiet\n"
       "--log-format\n--version\n"},
      {"kiv device i", "init\n"},
      {"kiv run --re", "--repeat\n"},
      {"kiv run -v --wa", "--wait\n--warmup\n"},
      {"kiv run --wait ''", "poll\nspin\nyield\n"},
      {"kiv --log-format j", "json\n"},
      {"kiv package show --log-format ''", "text\njson\n"},
      {"kiv run --config /e", "/etc\n"},
      {"kiv package show /e", "/etc\n"},
      {"kiv emulate --answer-delay-us ''", "\n"},
      {"kiv emulate --answer-d", "--answer-delay-us\n"},
      {"kiv __man", "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(completions(c.words), c.offered) << c.words;
  }
}

TEST(HelpDocuments, ManualPageDescribesEveryCommandAndVariable) {
  const std::string page = read_text(KIV_MAN_PAGE);
  EXPECT_TRUE(page.starts_with(".TH KIV 1 ")) << page.substr(0, 80);
  for (const char* text :
       {".SS \"kiv package show [OPTIONS] FILE\"", ".SS \"kiv run [OPTIONS]\"",
        ".SS \"kiv device init [OPTIONS]\"", ".SS \"kiv emulate [OPTIONS] program\"",
        "\\fB\\-i\\fR, \\fB\\-\\-input\\fR \\fIPATH\\fR", "\\fB\\-\\-repeat\\fR \\fIN\\fR",
        "\\fB\\-\\-log\\-format\\fR \\fI{text,json}\\fR", ".TP\n\\fBKIV_CONFIG\\fR\n",
        ".TP\n\\fBKIV_DEVICE\\fR\n", ".SH EXIT STATUS\n"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  // The hidden commands that write these documents are not in them.
  EXPECT_EQ(page.find("__"), std::string::npos);
}

}  // namespace
}  // namespace kiv::cli
