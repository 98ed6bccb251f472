#include "package/description_file.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <istream>
#include <span>
#include <streambuf>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "command_failure.hpp"
#include "file_bytes.hpp"
#include "kiv/base/bounded_file.hpp"

namespace kiv::cli {
namespace {

namespace pkg = kiv::package;

constexpr std::string_view kWhat = "a package description";
// A description nests five levels deep (host_exchange.calls[k].inputs[j]); each level the
// parser opens costs memory, so far deeper text is refused as it opens.
constexpr int kMaxDepth = 64;

// The file as a stream buffer, read a piece at a time. A failed read (EFBIG past the ceiling)
// ends the stream early and is kept.
class BoundedFileBuffer final : public std::streambuf {
 public:
  explicit BoundedFileBuffer(base::BoundedFile file) : file_(std::move(file)) {}

  std::error_code error() const { return error_; }

 protected:
  int_type underflow() override {
    if (error_) return traits_type::eof();
    const auto count = file_.read({reinterpret_cast<std::uint8_t*>(piece_.data()), piece_.size()});
    if (!count) error_ = count.error();
    if (!count || *count == 0) return traits_type::eof();
    setg(piece_.data(), piece_.data(), piece_.data() + *count);
    return traits_type::to_int_type(piece_[0]);
  }

 private:
  base::BoundedFile file_;
  std::error_code error_;
  std::array<char, std::size_t{1} << 16> piece_;
};

// What the parser found wrong, in plain words: "line 3, column 5: unexpected '}'; expected
// string literal", without the parser's error number and the grammar's phrases.
std::string malformed_text(const pkg::Json::exception& error) {
  std::string_view text = error.what();
  // "[json.exception.parse_error.101] parse error at line 3, column 5: syntax error while
  // parsing object - unexpected '}'; expected string literal"
  if (text.starts_with("[json.exception."))
    text.remove_prefix(std::min(text.find("] ") + 2, text.size()));
  constexpr std::string_view kAt = "parse error at ";
  if (text.starts_with(kAt)) text.remove_prefix(kAt.size());
  std::string place;
  if (const std::size_t colon = text.find(": "); text.starts_with("line ") && colon != text.npos) {
    place = std::string(text.substr(0, colon + 2));
    text.remove_prefix(colon + 2);
  }
  if (const std::size_t dash = text.find(" - ");
      text.starts_with("syntax error") && dash != text.npos) {
    text.remove_prefix(dash + 3);
  }
  return place + std::string(text);
}

}  // namespace

pkg::Json read_description(const std::string& path) {
  auto file = base::BoundedFile::open(path, pkg::kMaxDescriptionBytes);
  if (!file) fail_reading(path, file.error(), pkg::kMaxDescriptionBytes, kWhat);
  BoundedFileBuffer buffer(std::move(*file));
  std::istream stream(&buffer);
  const auto refuse_deep_nesting = [&](int depth, pkg::Json::parse_event_t event,
                                       const pkg::Json&) {
    const bool opens = event == pkg::Json::parse_event_t::object_start ||
                       event == pkg::Json::parse_event_t::array_start;
    if (opens && depth >= kMaxDepth) {
      fail(fmt::format("{}: more than {} levels of nesting, the limit for {}", path, kMaxDepth,
                       kWhat));
    }
    return true;
  };
  // The parser reports malformed text by throwing; that ends here. A failed read ended the text
  // early, so it is the cause, whatever the parser says.
  pkg::Json description;
  std::string malformed;
  try {
    description = pkg::Json::parse(stream, refuse_deep_nesting);
  } catch (const pkg::Json::exception& error) {
    malformed = malformed_text(error);
  }
  if (buffer.error()) fail_reading(path, buffer.error(), pkg::kMaxDescriptionBytes, kWhat);
  if (!malformed.empty()) fail(fmt::format("{}: not valid JSON: {}", path, malformed));
  return description;
}

}  // namespace kiv::cli
