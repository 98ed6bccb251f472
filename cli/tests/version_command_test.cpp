// kiv --version and kiv version: the stack's version and the commit, on standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/testing/program_run.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "kiv/version.hpp"

namespace kiv::cli {
namespace {

TEST(VersionCli, FlagAndCommandPrintTheVersionAndCommit) {
  const testing::TempDir dir;
  for (const char* form : {"--version", "version"}) {
    SCOPED_TRACE(form);
    const testing::ProgramRun run = testing::run_program({KIV_PROGRAM, form}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with(std::string("kiv ") + KIV_VERSION_STRING + " (commit "))
        << run.out;
    EXPECT_TRUE(run.out.ends_with(")\n")) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

TEST(VersionCli, LostOutputIsAFailure) {
  const testing::TempDir dir;
  const testing::ProgramRun run = testing::run_program(
      {"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full", KIV_PROGRAM, "--version"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kiv: cannot write to standard output: No space left on device\n");
}

}  // namespace
}  // namespace kiv::cli
