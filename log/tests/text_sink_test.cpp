/*
 * Tests the text and JSON sinks by writing to temporary streams and reading the result back, and
 * checks the timestamp format on fixed times. TextSink and JsonSink do not install or remove
 * themselves, so each test calls set_sink and clears the slot before the sink goes out of scope.
 */
#include "kiv/log/text_sink.hpp"

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kiv::log {
namespace {

// A temporary stdio stream whose text can be read back.
class Capture {
 public:
  std::FILE* stream() const { return file_.get(); }
  std::string text() const {
    // The flush pushes buffered output to the file, and C requires a flush or reposition between
    // writing and reading one stream.
    std::fflush(file_.get());
    std::rewind(file_.get());
    std::string text;
    char chunk[256];
    while (const std::size_t count = std::fread(chunk, 1, sizeof chunk, file_.get())) {
      text.append(chunk, count);
    }
    return text;
  }

 private:
  // The stream is closed with its owner, and a tmpfile is deleted on closing.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{std::tmpfile(), std::fclose};
};

TEST(Rfc3339Utc, GivesUtcWithMicroseconds) {
  using namespace std::chrono;
  // The cases cover the epoch, where every microsecond digit is a padded zero, an ordinary time,
  // and a leap day at the last microsecond of a second.
  const struct {
    system_clock::time_point time;
    std::string text;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {system_clock::time_point{seconds{1797493458} + microseconds{123456}},
       "2026-12-17T07:44:18.123456Z"},
      {system_clock::time_point{seconds{951782400} + microseconds{999999}},
       "2000-02-29T00:00:00.999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.time), c.text);
}

TEST(TextSink, PrefixesTheTimeSinceTheStartWhenGivenOne) {
  const Capture plain;
  const Capture timed;
  {
    TextSink plain_sink(plain.stream());
    TextSink timed_sink(timed.stream(), std::chrono::steady_clock::now());
    set_sink(&plain_sink, Level::debug);
    debug("kiv_test", "step", field("count", 3u));
    // Replaces the plain sink, so each stream receives exactly one of the two events.
    set_sink(&timed_sink, Level::debug);
    debug("kiv_test", "step", field("count", 3u));
    set_sink(nullptr);
  }
  EXPECT_EQ(plain.text(), "debug kiv_test: step count=3\n");
  // The elapsed time varies, so just its shape is matched: padding spaces, a zero second count and
  // six decimals. The test therefore expects less than a second to pass.
  EXPECT_TRUE(std::regex_match(timed.text(),
                               std::regex(R"(\[ +0\.\d{6}\] debug kiv_test: step count=3\n)")))
      << timed.text();
}

TEST(JsonSink, LinesCarryAnRfc3339Timestamp) {
  const Capture capture;
  {
    JsonSink sink(capture.stream());
    set_sink(&sink, Level::info);
    info("kiv_test", "event", field("register", Hex{0x302C}));
    set_sink(nullptr);
  }
  const std::string text = capture.text();
  ASSERT_TRUE(text.ends_with("\n"));
  nlohmann::json line = nlohmann::json::parse(text);
  const std::string timestamp = line["timestamp"];
  EXPECT_TRUE(std::regex_match(timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << timestamp;
  // The timestamp differs on each run, so it is checked by pattern and removed before the rest is
  // compared exactly.
  line.erase("timestamp");
  EXPECT_EQ(line, nlohmann::json::parse(
                      R"({"fields":{"register":"0x302c"},"level":"info","message":"event",
                          "target":"kiv_test"})"));
}

}  // namespace
}  // namespace kiv::log
