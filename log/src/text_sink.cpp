/*
 * Turns each event into one complete line, plain text or JSON, and writes it to a stdio stream.
 * Both sinks build the line first and hold their mutex just for the fputs, so lines from threads
 * sharing a sink do not mix.
 */
#include "kiv/log/text_sink.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

namespace kiv::log {

void TextSink::write(const Event& event) {
  std::string line;
  if (started_) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - *started_;
    // Width 11 with six decimals pads 0.004512 with three spaces, which keeps the columns aligned.
    line = fmt::format("[{:11.6f}] ", elapsed.count());
  }
  line += fmt::format("{:>5} {}: {}", level_name(event.level), event.target, event.message);
  for (const Field& field : event.fields) {
    line += fmt::format(" {}={}", field.name, to_text(field.value));
  }
  line += '\n';
  std::lock_guard lock(mutex_);
  std::fputs(line.c_str(), stream_);
}

void JsonSink::write(const Event& event) {
  nlohmann::json fields = nlohmann::json::object();
  for (const Field& field : event.fields) {
    // Integers stay JSON numbers and text becomes a JSON string. A repeated field name overwrites
    // the earlier value.
    std::visit([&](const auto& v) { fields[std::string(field.name)] = v; }, field.value);
  }
  const nlohmann::json line = {{"timestamp", rfc3339_utc(std::chrono::system_clock::now())},
                               {"level", level_name(event.level)},
                               {"target", event.target},
                               {"message", event.message},
                               {"fields", std::move(fields)}};
  // Indent -1 keeps the object on one line. The replace handler substitutes invalid UTF-8, where
  // the default handler would throw out of a logging call.
  const std::string text =
      line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
  std::lock_guard lock(mutex_);
  std::fputs(text.c_str(), stream_);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<microseconds>(time.time_since_epoch());
  // floor rounds down even before 1970, so the remainder stays within 0 to 999999: -1 microsecond
  // becomes second -1 plus 999999.
  const auto whole = floor<seconds>(since_epoch);
  const std::time_t seconds_since_epoch = static_cast<std::time_t>(whole.count());
  std::tm utc{};
  gmtime_r(&seconds_since_epoch, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     (since_epoch - whole).count());
}

}  // namespace kiv::log
