// Reading a register trace (kiv --trace-registers, KIV_TRACE_REGISTERS) back: its first line,
// then one record per line, each line read up to a ceiling and checked to be a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/base/bounded_file.hpp"

namespace kiv::cli {

// The longest line a trace may have; records are a few hundred bytes.
inline constexpr std::size_t kMaxTraceLineBytes = 64 * 1024;

struct TraceRecord {
  std::size_t line = 0;
  std::string text;     // the line as it is in the file
  nlohmann::json json;  // the whole record
  std::uint64_t t_ns = 0;
  std::uint64_t last_ns = 0;  // of a folded poll; t_ns otherwise
  std::uint64_t count = 1;    // reads a folded poll stands for
  std::string operation;
  std::string access;                   // "read", "write" or "transport"
  std::optional<std::uint32_t> offset;  // absent for transport records
  std::string register_name;            // empty when the trace names none
  std::optional<std::uint32_t> value;   // absent for bulk records
};

class TraceReader {
 public:
  // Opens `path` and checks its first line; the failure's text names the file.
  [[nodiscard]] static std::expected<TraceReader, std::string> open(const std::string& path);

  const nlohmann::json& header() const { return header_; }
  // The next record, nullopt at the end; the failure's text names the file and line.
  [[nodiscard]] std::expected<std::optional<TraceRecord>, std::string> next();

 private:
  TraceReader(std::string path, base::BoundedFile file)
      : path_(std::move(path)), file_(std::move(file)) {}
  // The next line without its newline, nullopt at the end.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> next_line();
  std::string failure(std::string_view what) const;

  std::string path_;
  base::BoundedFile file_;
  nlohmann::json header_;
  std::vector<std::uint8_t> chunk_;
  std::size_t chunk_begin_ = 0;
  std::size_t chunk_end_ = 0;
  bool ended_ = false;
  std::size_t line_ = 0;
};

}  // namespace kiv::cli
