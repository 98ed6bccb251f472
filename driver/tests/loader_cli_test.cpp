// The kiv program's bootloader and load commands, run as a user runs them: output and exit
// codes, with `kiv load` against an emulated device through `kiv emulate`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/testing/elf_writer.hpp"
#include "kiv/testing/package_builder.hpp"
#include "kiv/testing/temp_dir.hpp"

// POSIX leaves this declaration to the program; it is passed to `posix_spawn` so that the child
// inherits the test's environment.
extern char** environ;

namespace kiv::driver {
namespace {

// A status of -1 means that the program did not start or did not exit normally. Exit codes run
// from 0 to 255, so the two cannot be confused.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, so an empty result alone does not prove
// that the file was there.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LoaderCli : public ::testing::Test {
 protected:
  // Runs kiv with `args`; stdout goes to a file, stderr to a file or, with `terminal`, to a
  // pseudo-terminal whose output is collected.
  Outcome kiv(std::vector<std::string> args, bool terminal = false) {
    // Inserted before any pointer is taken: `argv` points into these strings, and a later change
    // to `args` could move them.
    args.insert(args.begin(), KIV_PROGRAM);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string out = (dir_ / "stdout").string();
    const std::string err = (dir_ / "stderr").string();
    int controller = -1;
    std::string terminal_name;
    if (terminal) {
      // `O_NOCTTY` keeps the pseudo-terminal from becoming the test's own controlling terminal.
      // The grant and unlock below have to come before the other side is opened, which the child
      // does.
      controller = posix_openpt(O_RDWR | O_NOCTTY);
      EXPECT_GE(controller, 0);
      EXPECT_EQ(grantpt(controller), 0);
      EXPECT_EQ(unlockpt(controller), 0);
      // Copied at once, because `ptsname` may return a static buffer that the next call
      // overwrites.
      terminal_name = ptsname(controller);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncation matters because a test may run the program more than once with the same two
    // files; a shorter output would otherwise keep the tail of the earlier one.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The terminal side is opened in the child only. If the test held it open too, the read loop
    // below would not see the end of the output.
    posix_spawn_file_actions_addopen(&actions, 2, terminal ? terminal_name.c_str() : err.c_str(),
                                     terminal ? O_RDWR | O_NOCTTY : O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    // Failure is reported through the return value, not through `errno`.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Outcome run;
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << KIV_PROGRAM;
      return run;
    }
    if (terminal) {
      // Drain the terminal until the program has closed its side.
      char chunk[4096];
      for (;;) {
        const ssize_t count = read(controller, chunk, sizeof chunk);
        // Once the last terminal side is closed, Linux reports an error (EIO) rather than end of
        // file, so both 0 and -1 end the loop. Draining comes before `waitpid` because a child
        // that filled the terminal's buffer would block and never exit.
        if (count <= 0) break;
        run.err.append(chunk, static_cast<std::size_t>(count));
      }
      close(controller);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = slurp(out);
    if (!terminal) run.err = slurp(err);
    return run;
  }

  // Returns the path of a new ELF file whose bootloader content is `bytes` bytes of value 7; the
  // tests vary the size around the 4096-byte limit.
  std::string write_bootloader(const std::string& name, std::size_t bytes) const {
    kiv::testing::write_file(dir_ / name,
                             kiv::testing::bootloader_elf(std::vector<std::uint8_t>(bytes, 7)));
    return (dir_ / name).string();
  }

  // What stands before `--` is for `emulate`, what follows is the command it runs. Both get the
  // same node, so the load reaches the emulated device.
  std::vector<std::string> load_args(const std::string& node, const std::string& bootloader) {
    return {"emulate",      "--device",
            node,           "--",
            KIV_PROGRAM,    "load",
            "--device",     node,
            "--config",     KIV_EXAMPLES "/example.kivcfg",
            "--package",    KIV_EXAMPLES "/example.kivpkg",
            "--bootloader", bootloader};
  }

  std::string node() const { return (dir_ / "kiv0").string(); }

  kiv::testing::TempDir dir_;
};

TEST_F(LoaderCli, InspectPrintsThePaddedImageLength) {
  const Outcome example = kiv({"bootloader", "inspect", KIV_EXAMPLES "/example-bootloader.elf"});
  EXPECT_EQ(example.status, 0);
  EXPECT_EQ(example.out, "2048\n");
  EXPECT_EQ(example.err, "");

  // 4096 bytes is the largest size accepted and needs no padding; the refusal test below uses one
  // byte more.
  const Outcome full = kiv({"bootloader", "inspect", write_bootloader("full.elf", 4096)});
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(full.out, "4096\n");
}

TEST_F(LoaderCli, InspectRefusesWithTheErrorText) {
  const Outcome large = kiv({"bootloader", "inspect", write_bootloader("large.elf", 4097)});
  EXPECT_EQ(large.status, 1);
  EXPECT_EQ(large.out, "");
  EXPECT_EQ(large.err, "kiv: invalid device data: bootloader exceeds descriptor area\n");

  const Outcome not_elf = kiv({"bootloader", "inspect", KIV_EXAMPLES "/example.kivcfg"});
  EXPECT_EQ(not_elf.status, 1);
  EXPECT_EQ(not_elf.err, "kiv: ELF error: invalid `Elf' handle\n");
}

TEST_F(LoaderCli, LoadsTheExampleWithoutProgressWhenNotATerminal) {
  const Outcome run = kiv(load_args(node(), KIV_EXAMPLES "/example-bootloader.elf"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "application of 64 tiles loaded onto " + node() + "\n");
  EXPECT_EQ(run.err.find("loading ["), std::string::npos) << run.err;
}

TEST_F(LoaderCli, DrawsProgressOnATerminal) {
  const Outcome run = kiv(load_args(node(), KIV_EXAMPLES "/example-bootloader.elf"), true);
  EXPECT_EQ(run.status, 0) << run.err;
  // The full bar is searched for, not compared with the whole output, since earlier drawings of
  // the bar can precede it in the same stream.
  EXPECT_NE(run.err.find("loading [########################################] 64/64 tiles"),
            std::string::npos)
      << run.err;
}

TEST_F(LoaderCli, LoadFailsWithTheErrorText) {
  // The status seen here is that of the outer `emulate`, so the test also covers that a failed
  // load's exit code comes through it.
  const Outcome run = kiv(load_args(node(), write_bootloader("large.elf", 4097)));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("kiv: invalid device data: bootloader exceeds descriptor area\n"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace kiv::driver
