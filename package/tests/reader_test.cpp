/*
 * Checks reading a package from bytes back into an application. Cases build bytes from the sample
 * application or write them by hand, then mostly send them through the stream and file forms
 * together, which must agree on value or error. They cover full round trips, the order of header
 * checks, damaged or oversized framing, defaults of unset fields, text encoding and log events.
 * The remaining cases use one form alone, where stream position, bytes consumed, pipes or file
 * errors matter.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <istream>
#include <sstream>
#include <string>

#include <capnp/message.h>
#include <fmt/format.h>

#include "capnp_codec.hpp"
#include "kiv/log/capturing_sink.hpp"
#include "kiv/package/application.hpp"
#include "kiv/package/package_writer.hpp"
#include "kiv/testing/package_builder.hpp"
#include "kiv/testing/package_message.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "read_both.hpp"
#include "sample_application.hpp"

namespace kiv::package {
namespace {

using test::read_both;

namespace s = schema;
using testing::PackageHeader;

// Built from the iterator range, so zero bytes inside the message are kept.
std::string as_string(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Gives one comparable string for either outcome: the word success, or the error's debug form.
// Each call reads the bytes twice, once per form, which matters to tests that count log events.
std::string error_of(const std::vector<std::uint8_t>& bytes) {
  const auto result = read_both(bytes);
  return result ? "success" : fmt::format("{:?}", result.error());
}

TEST(ApplicationRead, EveryFieldRoundTripsThroughBothForms) {
  const Application expected = test::sample_application();
  const auto bytes = write_package(expected);
  ASSERT_TRUE(bytes);
  const auto application = read_both(*bytes);
  ASSERT_TRUE(application) << fmt::format("{:?}", application.error());
  EXPECT_EQ(*application, expected);
}

// The sink must exist before the read to capture its events. The stream form is called directly
// because reading through both forms would log each event twice.
TEST(ApplicationRead, LogsStartAndResult) {
  const log::CapturingSink sink;
  const auto bytes = testing::package_bytes(test::sample_application());
  std::istringstream stream(as_string(bytes));
  ASSERT_TRUE(Application::read(stream));
  ASSERT_EQ(sink.find("reading application package").size(), 1u);
  const auto done = sink.find("application package read");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].target, "kiv_package");
  EXPECT_EQ(done[0].level, log::Level::info);
  EXPECT_EQ(done[0].field("tiles"), "2");
  EXPECT_EQ(done[0].field("compiler"), "kivc 2.4.1");
}

// Two rows carry two faults each to pin the order: the schema version is tested before the target
// is decoded, and the target is decoded before the memory base is compared. The expected UTF-8
// position is 2 because the two letters before the bad byte are valid.
TEST(ApplicationRead, HeaderChecksInOrder) {
  const Application application = test::sample_application();
  const std::string header = R"(Invalid("incompatible package header"))";
  const std::string utf8 = "Utf8(Utf8Error { valid_up_to: 2 })";
  struct Case {
    const char* name;
    // Members not named in a row keep their defaults, which the first row shows to be the accepted
    // values. A null target leaves the field unset.
    PackageHeader header;
    std::string expected;
  };
  const Case cases[] = {
      {"required values", {}, "success"},
      {"schema version 2", {.schema_version = 2}, header},
      {"schema version checked before the target's UTF-8",
       {.schema_version = 2, .target = "ki\xFF"},
       header},
      {"target unset", {.target = std::nullopt}, header},
      {"target in other case", {.target = "KIV21"}, header},
      {"target with a trailing byte", {.target = "kiv21 "}, header},
      {"target not UTF-8", {.target = "ki\xFF"}, utf8},
      {"target not UTF-8 before a wrong base",
       {.target = "ki\xC0\xAF", .tile_memory_base = 0},
       utf8},
      {"tile memory base", {.tile_memory_base = 0x4C004}, header},
      {"tile memory size one larger", {.tile_memory_size = 0x9C001}, header},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(testing::package_bytes(application, c.header)), c.expected) << c.name;
  }
}

TEST(ApplicationRead, FailuresOfTheMessageReaderAreCapnp) {
  const auto valid = testing::package_bytes(test::sample_application());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string expected;
  };
  // The table stores the segment count minus one, so four 0xFF bytes mean 4294967296 segments and
  // the count needs more than 32 bits. Sizes include the table: 0xFFFFFFFF words of 8 bytes plus 8
  // give 34359738368, over the limit. In the last row 0x0FFFFFFF words plus 8 bytes give exactly
  // 2147483648, which is allowed, so that message fails later, for its absent body.
  const Case cases[] = {
      {"empty file", {}, R"(Capnp("message ends inside its segment table"))"},
      {"three bytes", {0, 0, 0}, R"(Capnp("message ends inside its segment table"))"},
      {"table cut short",
       {1, 0, 0, 0, 1, 0, 0, 0},
       R"(Capnp("message ends inside its segment table"))"},
      {"too many segments",
       {0xFF, 0xFF, 0xFF, 0xFF},
       R"(Capnp("message has 4294967296 segments, more than the limit of 512"))"},
      {"segment cut short", std::vector<std::uint8_t>(valid.begin(), valid.end() - 8),
       R"(Capnp("message ends before the end of its last segment"))"},
      {"huge segment claimed",
       {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0},
       R"(Capnp("message of 34359738368 bytes is larger than 2147483648 bytes, the limit for )"
       R"(a package"))"},
      {"largest message claimed",
       {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0},
       R"(Capnp("message ends before the end of its last segment"))"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.bytes), c.expected) << c.name;

  // A root pointer that is not a struct pointer is the reader's own error.
  const std::vector<std::uint8_t> list_root = {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  // The framing is complete here, one segment of one word, so the failure comes from decoding the
  // pointer, whose low bits mark a list. Only the error's kind is checked, not its text.
  const auto result = read_both(list_root);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<PackageError::Capnp>()) << fmt::format("{:?}", result.error());
}

// Zeros after a segment table that claims 40 GiB, as a pipe could deliver them without end;
// the stream gives out after 64 MiB so that a reader without a limit fails in bounded time.
class EndlessStream : public std::streambuf {
 public:
  // The leading 9 means ten segments, each of 0x20000000 words, or 4 GiB. The count and ten sizes
  // take 44 bytes, and the twelfth entry stays zero as padding to a whole word, so the table is 48
  // bytes long.
  EndlessStream() {
    const std::uint32_t table[12] = {9,          0x20000000, 0x20000000, 0x20000000,
                                     0x20000000, 0x20000000, 0x20000000, 0x20000000,
                                     0x20000000, 0x20000000, 0x20000000};
    std::memcpy(chunk_, table, sizeof table);
  }
  // Counts whole chunks handed to the stream, not the bytes the reader took from them.
  std::size_t served() const { return served_; }

 protected:
  // Runs whenever the stream has used up its current chunk. The first call serves the chunk the
  // constructor prepared, with the table at its front.
  int_type underflow() override {
    if (served_ >= (std::size_t{64} << 20)) return traits_type::eof();
    // Skipped on the first call, because clearing then would wipe the segment table before it was
    // read.
    if (served_ > 0) std::memset(chunk_, 0, sizeof chunk_);
    served_ += sizeof chunk_;
    // Makes the chunk the new get area. The returned character is not consumed, so the reader
    // still sees it first.
    setg(chunk_, chunk_, chunk_ + sizeof chunk_);
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  // Starts as zeros, so that the first chunk is defined beyond the 48 bytes of the table.
  char chunk_[4096]{};
  std::size_t served_ = 0;
};

TEST(ApplicationRead, TablesClaimingMoreThanAPackageCanHoldAreRefusedUnread) {
  EndlessStream endless;
  std::istream stream(&endless);
  const auto result = Application::read(stream);
  ASSERT_FALSE(result);
  // Ten segments of 4294967296 bytes plus the 48-byte table make 42949673008.
  EXPECT_EQ(fmt::format("{}", result.error()),
            "Cap'n Proto error: message of 42949673008 bytes is larger than 2147483648 bytes, the "
            "limit for a package");
  // One chunk served means the claim was refused from the table alone, before any further input
  // was requested.
  EXPECT_EQ(endless.served(), 4096u);
}

TEST(ApplicationRead, BytesAfterTheMessageAreNotRead) {
  auto bytes = testing::package_bytes(test::sample_application());
  const std::size_t message_size = bytes.size();
  bytes.insert(bytes.end(), {'t', 'r', 'a', 'i', 'l', 'e', 'r'});
  std::istringstream stream(as_string(bytes));
  ASSERT_TRUE(Application::read(stream));
  // A reader that took input in larger blocks would leave the position beyond the message, and a
  // caller could not go on reading what follows it.
  EXPECT_EQ(static_cast<std::size_t>(stream.tellg()), message_size);
  EXPECT_EQ(error_of(bytes), "success");
}

TEST(ApplicationRead, MultiSegmentMessage) {
  const Application expected = test::sample_application();
  // Fixed segments of 8 words force the message to spread over many segments, so pointers must
  // cross from one to another. The count check below guards against the sample fitting into too
  // few to exercise that.
  capnp::MallocMessageBuilder message(8, capnp::AllocationStrategy::FIXED_SIZE);
  write_application(expected, message.initRoot<s::Application>());
  ASSERT_GT(message.getSegmentsForOutput().size(), 5u);
  const auto application = read_both(testing::message_bytes(message));
  ASSERT_TRUE(application) << fmt::format("{:?}", application.error());
  EXPECT_EQ(*application, expected);
}

TEST(ApplicationRead, DefaultsOfUnsetFields) {
  Application application = test::sample_application();
  // invocations never set reads as 1; set to 0 reads as 0 and fails validation.
  auto unset_invocations = testing::package_bytes(application, [](s::Application::Builder root) {
    // Replaces the sample's calls with one new call on which only the name is set, so its
    // invocation count is absent from the message rather than written as 1.
    auto call = root.getHostExchange().initCalls(1)[0];
    call.setName("graph");
  });
  auto read = read_both(unset_invocations);
  ASSERT_TRUE(read) << fmt::format("{:?}", read.error());
  EXPECT_EQ(read->host_exchange.calls.at(0).invocations, 1u);

  application.host_exchange.calls[0].invocations = 0;
  EXPECT_EQ(error_of(testing::package_bytes(application)),
            R"(Invalid("host call graph has no invocations"))");

  // No host exchange at all, no compiler version.
  const auto bare =
      testing::package_bytes(test::sample_application(), [](s::Application::Builder root) {
        // Detaching these fields leaves their pointers null, as if a writer had never set them.
        // The compiler version then reads as empty, not as the 0.1.0 of a default-constructed
        // application.
        root.disownHostExchange();
        root.disownCompilerVersion();
      });
  read = read_both(bare);
  ASSERT_TRUE(read) << fmt::format("{:?}", read.error());
  EXPECT_EQ(read->host_exchange, HostExchange{});
  EXPECT_EQ(read->compiler_version, "");
}

TEST(ApplicationRead, NoTilesFailsWithoutTheReadEvent) {
  const log::CapturingSink sink;
  Application application = test::sample_application();
  // The inputs and outputs go too, because their slices name tiles 0 and 1. The sample's weight
  // has no slices and can stay.
  application.tiles.clear();
  application.inputs.clear();
  application.outputs.clear();
  EXPECT_EQ(error_of(testing::package_bytes(application)),
            R"(Invalid("application has no tiles"))");
  EXPECT_TRUE(sink.find("application package read").empty());
  // Two start events, one for each form tried; neither attempt reached the closing event.
  EXPECT_EQ(sink.find("reading application package").size(), 2u);
}

TEST(ApplicationRead, EveryTextFieldIsCheckedForUtf8) {
  // Surrogates are not valid in UTF-8 even though the byte pattern is well formed. Only the
  // leading letter counts as valid, hence position 1.
  const std::string bad = "a\xED\xA0\x80";  // an encoded surrogate
  const std::string expected = "Utf8(Utf8Error { valid_up_to: 1 })";
  using Edit = void (*)(Application&, const std::string&);
  const Edit edits[] = {
      [](Application& a, const std::string& t) { a.compiler_version = t; },
      [](Application& a, const std::string& t) { a.inputs[0].name = t; },
      [](Application& a, const std::string& t) { a.outputs[0].dtype = t; },
      [](Application& a, const std::string& t) { a.weights[0].name = t; },
      [](Application& a, const std::string& t) { a.host_exchange.calls[0].name = t; },
      [](Application& a, const std::string& t) { a.entry_points[0].name = t; },
  };
  for (const Edit edit : edits) {
    // A fresh sample for each edit keeps a single bad text in the package, so the error can come
    // only from that field.
    Application application = test::sample_application();
    edit(application, bad);
    EXPECT_EQ(error_of(testing::package_bytes(application)), expected);
  }
}

TEST(ApplicationRead, RealPackagesReadWithinTheTraversalBudget) {
  // 64 tiles of 64 KiB: far above the budget's floor, so the proportional part is what counts.
  const Application expected = testing::tiles_application(64, 0x4C000, 0x10000);
  const auto application = read_both(testing::package_bytes(expected));
  ASSERT_TRUE(application) << fmt::format("{:?}", application.error());
  EXPECT_EQ(*application, expected);
}

TEST(ApplicationReadFile, PipesAreReadAsStreams) {
  const auto bytes = testing::package_bytes(test::sample_application());
  ASSERT_LT(bytes.size(), 65536u);  // fits the pipe's buffer, so one write suffices
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(ends[1]);
  // The proc path gives the open read end a file name, since this form takes only a path. The
  // descriptor is closed before the assertions, so a failing one does not leave it open.
  const auto application = Application::read_file(fmt::format("/proc/self/fd/{}", ends[0]));
  ::close(ends[0]);
  ASSERT_TRUE(application) << fmt::format("{:?}", application.error());
  EXPECT_EQ(*application, test::sample_application());
}

TEST(ApplicationReadFile, MissingFileOrDirectoryIsIo) {
  const testing::TempDir dir;
  const auto result = Application::read_file(dir / "missing.kivpkg");
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt::format("{}", result.error()), "I/O error: No such file or directory");
  // Linux lets a directory be opened for reading and fails on the read itself, so checking only
  // the open would miss this case.
  const auto directory = Application::read_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(fmt::format("{}", directory.error()), "I/O error: Is a directory");
}

}  // namespace
}  // namespace kiv::package
