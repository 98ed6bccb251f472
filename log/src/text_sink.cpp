#include "kiv/log/text_sink.hpp"

#include <nlohmann/json.hpp>

namespace kiv::log {

void TextSink::write(const Event& event) {
  std::string line = fmt::format("{:>5} {}: {}", level_name(event.level), event.target,
                                 event.message);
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
    std::visit([&](const auto& v) { fields[std::string(field.name)] = v; }, field.value);
  }
  const nlohmann::json line = {{"level", level_name(event.level)},
                               {"target", event.target},
                               {"message", event.message},
                               {"fields", std::move(fields)}};
  const std::string text =
      line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
  std::lock_guard lock(mutex_);
  std::fputs(text.c_str(), stream_);
}

}  // namespace kiv::log
