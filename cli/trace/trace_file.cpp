#include "trace/trace_file.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "kiv/base/try.hpp"
#include "registers.hpp"

namespace kiv::cli {
namespace {

constexpr std::string_view kFormat = "kiv register trace";
constexpr int kVersion = 1;
constexpr std::size_t kChunkBytes = 64 * 1024;
// Far beyond any trace a run writes, short of never ending.
constexpr std::uint64_t kMaxTraceBytes = std::uint64_t{1} << 40;

// "0x1f" as a 32-bit value.
std::optional<std::uint32_t> hex_word(const nlohmann::json& field) {
  if (!field.is_string()) return std::nullopt;
  const std::string& text = field.get_ref<const std::string&>();
  if (text.size() < 3 || text.compare(0, 2, "0x") != 0) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> count_field(const nlohmann::json& record, const char* name) {
  const auto found = record.find(name);
  if (found == record.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

std::optional<std::string> text_field(const nlohmann::json& record, const char* name) {
  const auto found = record.find(name);
  if (found == record.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// What a record's fields may be: register offsets in the window, at multiples of 4, and names as
// short as the driver's, so that what a reader keeps per register is bounded.
constexpr std::size_t kMaxRegisterName = 64;

// The record `json` describes; when it is not one, what is wrong.
std::expected<TraceRecord, std::string> record_of(nlohmann::json json) {
  const std::unexpected<std::string> not_a_record("not a register trace record");
  if (!json.is_object()) return not_a_record;
  TraceRecord record;
  const auto t_ns = count_field(json, "t_ns");
  const auto operation = text_field(json, "operation");
  const auto access = text_field(json, "access");
  if (!t_ns || !operation || !access) return not_a_record;
  record.t_ns = *t_ns;
  record.operation = *operation;
  record.access = *access;
  record.count = count_field(json, "count").value_or(1);
  record.last_ns = count_field(json, "last_ns").value_or(record.t_ns);
  if (record.count == 0 || record.last_ns < record.t_ns) return not_a_record;
  if (record.access == "transport") {
    if (!count_field(json, "length")) return not_a_record;
  } else if (record.access == "read" || record.access == "write") {
    record.offset = json.contains("offset") ? hex_word(json["offset"]) : std::nullopt;
    if (!record.offset) return not_a_record;
    if (*record.offset % 4 != 0 || *record.offset >= driver::kConfigWindowSize) {
      return std::unexpected(fmt::format(
          "register offset 0x{:x} is not in the register window (0x0 to 0x{:x}, multiples of 4)",
          *record.offset, driver::kConfigWindowSize - 4));
    }
    record.register_name = text_field(json, "register").value_or("");
    if (record.register_name.size() > kMaxRegisterName) {
      return std::unexpected(fmt::format("register name longer than {} bytes", kMaxRegisterName));
    }
    if (json.contains("value")) {
      record.value = hex_word(json["value"]);
      if (!record.value) return not_a_record;
    } else if (record.access == "read") {
      // A read is known by the value it saw; only writes go in bulk.
      return std::unexpected("a read without a value");
    } else if (!count_field(json, "length")) {
      return not_a_record;
    }
  } else {
    return not_a_record;
  }
  record.json = std::move(json);
  return record;
}

}  // namespace

std::expected<TraceReader, std::string> TraceReader::open(const std::string& path) {
  auto file = base::BoundedFile::open(path, kMaxTraceBytes);
  if (!file) return std::unexpected(fmt::format("{}: {}", path, file.error().message()));
  TraceReader reader(path, std::move(*file));
  const std::optional<std::string> first = KIV_TRY(reader.next_line());
  if (!first) return std::unexpected(fmt::format("{}: empty, not a register trace", path));
  nlohmann::json header = nlohmann::json::parse(*first, nullptr, false);
  if (!header.is_object() || header.value("format", "") != kFormat) {
    return std::unexpected(fmt::format("{}: not a KIV register trace", path));
  }
  if (!header.contains("version") || header["version"] != kVersion) {
    return std::unexpected(
        fmt::format("{}: register trace version {} is not supported (this kiv reads {})", path,
                    header.contains("version") ? header["version"].dump() : "none", kVersion));
  }
  reader.header_ = std::move(header);
  return reader;
}

std::expected<std::optional<TraceRecord>, std::string> TraceReader::next() {
  std::optional<std::string> line = KIV_TRY(next_line());
  if (!line) return std::nullopt;
  nlohmann::json json = nlohmann::json::parse(*line, nullptr, false);
  if (json.is_discarded()) return std::unexpected(failure("not JSON"));
  std::expected<TraceRecord, std::string> record = record_of(std::move(json));
  if (!record) return std::unexpected(failure(record.error()));
  record->line = line_;
  record->text = std::move(*line);
  return std::move(*record);
}

std::expected<std::optional<std::string>, std::string> TraceReader::next_line() {
  std::string line;
  while (true) {
    const auto* begin = chunk_.data() + chunk_begin_;
    const auto* end = chunk_.data() + chunk_end_;
    const auto* newline = std::find(begin, end, std::uint8_t{'\n'});
    line.append(begin, newline);
    chunk_begin_ = static_cast<std::size_t>(newline - chunk_.data());
    if (line.size() > kMaxTraceLineBytes) {
      ++line_;
      return std::unexpected(failure(fmt::format("longer than {} bytes", kMaxTraceLineBytes)));
    }
    if (newline != end) {
      ++chunk_begin_;
      ++line_;
      return line;
    }
    if (ended_) {
      if (line.empty()) return std::nullopt;
      ++line_;
      return line;
    }
    chunk_.resize(kChunkBytes);
    const auto read = file_.read(chunk_);
    if (!read) return std::unexpected(fmt::format("{}: {}", path_, read.error().message()));
    chunk_begin_ = 0;
    chunk_end_ = *read;
    ended_ = *read == 0;
  }
}

std::string TraceReader::failure(std::string_view what) const {
  return fmt::format("{}: line {}: {}", path_, line_, what);
}

}  // namespace kiv::cli
