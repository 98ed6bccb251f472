#include "log_bridge.hpp"

#include <array>
#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "kiv/log/log.hpp"

namespace kiv::python {
namespace {

namespace py = pybind11;

// The libraries' targets and the Python loggers their events go to, under one "kiv" parent.
struct Target {
  std::string_view library;
  std::string_view logger;
};
constexpr Target kTargets[] = {{"kiv_package", "kiv.package"}, {"kiv_driver", "kiv.driver"}};
constexpr int kNotListening = 1000;  // above every level

int python_level(log::Level level) {
  switch (level) {
    case log::Level::trace:
      return kTraceLevel;
    case log::Level::debug:
      return 10;  // logging.DEBUG
    case log::Level::info:
      return 20;  // logging.INFO
    case log::Level::warn:
      return 30;  // logging.WARNING
  }
  return kNotListening;
}

// The lowest Python level of an event `logger` passes to a handler: enabled on the logger
// (its level, logging.disable) and at or above the level of a handler on the way up to the
// root that the record reaches.
int lowest_listened_level(const py::object& logger) {
  int lowest_handler = kNotListening;
  for (py::object current = logger; !current.is_none(); current = current.attr("parent")) {
    for (const py::handle handler : current.attr("handlers")) {
      lowest_handler = std::min(lowest_handler, handler.attr("level").cast<int>());
    }
    if (!current.attr("propagate").cast<bool>()) break;
  }
  for (const log::Level level :
       {log::Level::trace, log::Level::debug, log::Level::info, log::Level::warn}) {
    const int python = python_level(level);
    if (python >= lowest_handler && logger.attr("isEnabledFor")(python).cast<bool>()) {
      return python;
    }
  }
  return kNotListening;
}

py::object field_value(const log::Value& value) {
  return std::visit([](const auto& v) -> py::object { return py::cast(v); }, value);
}

class LogBridge final : public log::Sink {
 public:
  // Per target, the lowest Python level listened to; read by the threads that log.
  std::array<std::atomic<int>, std::size(kTargets)> lowest{};

  void write(const log::Event& event) override {
    const int level = python_level(event.level);
    std::string_view logger_name = event.target;
    for (std::size_t i = 0; i < std::size(kTargets); ++i) {
      if (event.target != kTargets[i].library) continue;
      if (level < lowest[i].load(std::memory_order_relaxed)) return;
      logger_name = kTargets[i].logger;
    }
    // The message as the kiv program's text lines show it, "message name=value ...", so that
    // any formatter shows the fields.
    std::string message(event.message);
    for (const log::Field& field : event.fields) {
      message += fmt::format(" {}={}", field.name, log::to_text(field.value));
    }
    const py::gil_scoped_acquire gil;
    try {
      py::dict extra;
      extra["event"] = py::str(event.message.data(), event.message.size());
      for (const log::Field& field : event.fields) {
        extra[py::str(field.name.data(), field.name.size())] = field_value(field.value);
      }
      const py::object logger = py::module_::import("logging").attr("getLogger")(
          py::str(logger_name.data(), logger_name.size()));
      logger.attr("log")(level, message, py::arg("extra") = extra);
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("kiv log event");
    }
  }
};

LogBridge& bridge() {
  static LogBridge instance;
  return instance;
}

}  // namespace

void add_log_bridge(py::module_& module) {
  const py::module_ logging = py::module_::import("logging");
  logging.attr("addLevelName")(kTraceLevel, "TRACE");
  module.attr("TRACE") = kTraceLevel;
  // Python objects must not be reached from the libraries once the interpreter is finishing.
  py::module_::import("atexit").attr("register")(py::cpp_function([] { log::set_sink(nullptr); }));
}

void route_log_events() {
  const py::object get_logger = py::module_::import("logging").attr("getLogger");
  int lowest = kNotListening;
  for (std::size_t i = 0; i < std::size(kTargets); ++i) {
    const std::string_view name = kTargets[i].logger;
    const int target_lowest = lowest_listened_level(get_logger(py::str(name.data(), name.size())));
    bridge().lowest[i].store(target_lowest, std::memory_order_relaxed);
    lowest = std::min(lowest, target_lowest);
  }
  if (lowest == kNotListening) {
    log::set_sink(nullptr);
    return;
  }
  const log::Level minimum = lowest <= kTraceLevel ? log::Level::trace
                             : lowest <= 10        ? log::Level::debug
                                                   : log::Level::info;
  log::set_sink(&bridge(), minimum);
}

}  // namespace kiv::python
