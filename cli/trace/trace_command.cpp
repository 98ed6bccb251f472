// kiv trace show FILE: what a register trace holds, in short: the accesses per register, the
// timeline of the handshake marks and the longest waits. kiv trace diff A B: the first record
// where two traces of the same command differ, times and the course of waits aside.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "command_failure.hpp"
#include "commands.hpp"
#include "kiv/base/utf8.hpp"
#include "output_file.hpp"
#include "registers.hpp"
#include "trace/trace_file.hpp"

namespace kiv::cli {
namespace {

using driver::registers::kHostSyncRegister;
using driver::registers::kMarkRegister;

// The show lists at most this many marks and waits.
constexpr std::size_t kMaxTimeline = 200;
constexpr std::size_t kLongestWaits = 5;

struct RegisterCounts {
  std::string name;
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
};

struct Summary {
  std::uint64_t records = 0;
  std::uint64_t transports = 0;
  std::uint64_t end_ns = 0;
  std::map<std::uint32_t, RegisterCounts> registers;
  std::vector<TraceRecord> timeline;
  std::uint64_t timeline_left_out = 0;
  std::vector<TraceRecord> waits;  // the longest, longest first
};

// `text` as it may reach a terminal: control characters (escape sequences among them) written as
// \xNN or \uNNNN, invalid UTF-8 as U+FFFD.
std::string printable(std::string_view text) {
  const std::string valid = base::lossy_utf8(text);
  std::string shown;
  for (std::size_t k = 0; k < valid.size(); ++k) {
    const auto byte = static_cast<unsigned char>(valid[k]);
    const auto next = k + 1 < valid.size() ? static_cast<unsigned char>(valid[k + 1]) : 0;
    if (byte < 0x20 || byte == 0x7f) {
      shown += fmt::format("\\x{:02x}", byte);
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
      shown += fmt::format("\\u{:04x}", next);  // a C1 control, U+0080 to U+009F
      ++k;
    } else {
      shown += valid[k];
    }
  }
  return shown;
}

std::string milliseconds(std::uint64_t ns) {
  return fmt::format("{:.3f} ms", static_cast<double>(ns) / 1e6);
}

std::string register_text(const TraceRecord& record) {
  const std::string offset = fmt::format("0x{:x}", *record.offset);
  return record.register_name.empty()
             ? offset
             : fmt::format("{} ({})", offset, printable(record.register_name));
}

// The writes to the HSP registers, and the reads that saw one of them change.
void add_to_timeline(Summary& summary, std::map<std::uint32_t, std::uint32_t>& last_seen,
                     const TraceRecord& record) {
  if (!record.offset || !record.value) return;
  if (*record.offset != kMarkRegister && *record.offset != kHostSyncRegister) return;
  const auto seen = last_seen.find(*record.offset);
  const bool changed = seen == last_seen.end() || seen->second != *record.value;
  last_seen[*record.offset] = *record.value;
  if (record.access == "read" && !changed) return;
  if (summary.timeline.size() < kMaxTimeline) {
    summary.timeline.push_back(record);
  } else {
    ++summary.timeline_left_out;
  }
}

// Polls: reads folded into one record.
void add_wait(Summary& summary, const TraceRecord& record) {
  if (record.access != "read" || record.count < 2) return;
  const auto longer = [](const TraceRecord& a, const TraceRecord& b) {
    return a.last_ns - a.t_ns > b.last_ns - b.t_ns;
  };
  summary.waits.insert(std::upper_bound(summary.waits.begin(), summary.waits.end(), record, longer),
                       record);
  if (summary.waits.size() > kLongestWaits) summary.waits.pop_back();
}

// Whether `record` goes on with the poll `wait`: the driver writes a long poll as several
// records in a row, of the same register, value and operation.
bool continues(const TraceRecord& wait, const TraceRecord& record) {
  return record.access == "read" && wait.access == "read" && record.offset == wait.offset &&
         record.value == wait.value && record.operation == wait.operation;
}

Summary summarize(TraceReader& reader) {
  Summary summary;
  std::map<std::uint32_t, std::uint32_t> last_seen;
  std::optional<TraceRecord> wait;  // the reads of the poll under way, in one
  while (const std::optional<TraceRecord> record = value_or_fail(reader.next())) {
    ++summary.records;
    summary.end_ns = std::max(summary.end_ns, record->last_ns);
    if (wait && continues(*wait, *record)) {
      wait->count += record->count;
      wait->last_ns = record->last_ns;
    } else {
      if (wait) add_wait(summary, *wait);
      wait = record->offset ? record : std::nullopt;
    }
    if (!record->offset) {
      ++summary.transports;
      continue;
    }
    RegisterCounts& counts = summary.registers[*record->offset];
    counts.name = record->register_name;
    (record->access == "read" ? counts.reads : counts.writes) += record->count;
    add_to_timeline(summary, last_seen, *record);
  }
  if (wait) add_wait(summary, *wait);
  return summary;
}

std::string show_text(const TraceReader& reader, const Summary& summary) {
  std::string text = fmt::format(
      "register trace, {} detail: {} records over {}, {} transport "
      "batches\n",
      printable(reader.header().value("detail", "?")), summary.records,
      milliseconds(summary.end_ns), summary.transports);
  text += "\naccesses per register\n  offset    reads  writes  register\n";
  for (const auto& [offset, counts] : summary.registers) {
    text += fmt::format("  0x{:05x} {:>7} {:>7}  {}\n", offset, counts.reads, counts.writes,
                        printable(counts.name));
  }
  text += "\nhandshake marks (writes, and reads that saw a change)\n";
  for (const TraceRecord& record : summary.timeline) {
    text += fmt::format("  {:>12}  {:<5}  {}  {}  {}\n", milliseconds(record.t_ns), record.access,
                        register_text(record), fmt::format("0x{:x}", *record.value),
                        printable(record.operation));
  }
  if (summary.timeline_left_out != 0) {
    text += fmt::format("  ... and {} more\n", summary.timeline_left_out);
  }
  text += "\nlongest waits\n";
  if (summary.waits.empty()) text += "  none\n";
  for (const TraceRecord& wait : summary.waits) {
    text += fmt::format("  {:>12}  {} held 0x{:x} for {} reads from {}  {}\n",
                        milliseconds(wait.last_ns - wait.t_ns), register_text(wait), *wait.value,
                        wait.count, milliseconds(wait.t_ns), printable(wait.operation));
  }
  return text;
}

void run_show(const std::string& path) {
  TraceReader reader = value_or_fail(TraceReader::open(path));
  const Summary summary = summarize(reader);
  print(show_text(reader, summary));
}

// What diff compares of a record: everything but its times and how long a poll went on.
nlohmann::json comparable(nlohmann::json json) {
  for (const char* name : {"t_ns", "last_ns", "count"}) json.erase(name);
  return json;
}

// The status diff(1) gives a comparison that could not be made, apart from "they differ".
[[noreturn]] void cannot_compare(const std::string& text) {
  usage_error(text);
}

template <typename T>
T value_or_cannot_compare(std::expected<T, std::string>&& result) {
  if (!result) cannot_compare(result.error());
  return std::move(*result);
}

// A trace read a step at a time for diff: reads of one register in a row within one operation
// (a wait) are one step, the last of them, as a wait is known by the value it ended on. How
// often it read, and what it saw before the device answered, is timing.
class TraceSteps {
 public:
  explicit TraceSteps(TraceReader& reader) : reader_(reader) {}

  std::optional<TraceRecord> next() {
    std::optional<TraceRecord> step = take();
    if (!step || step->access != "read") return step;
    for (;;) {
      std::optional<TraceRecord> following = value_or_cannot_compare(reader_.next());
      if (!following || following->access != "read" || following->offset != step->offset ||
          following->operation != step->operation) {
        pending_ = std::move(following);
        return step;
      }
      step = std::move(following);
    }
  }

 private:
  std::optional<TraceRecord> take() {
    if (pending_) return *std::exchange(pending_, std::nullopt);
    return value_or_cannot_compare(reader_.next());
  }

  TraceReader& reader_;
  std::optional<std::optional<TraceRecord>> pending_;  // read ahead: a record, or the end
};

std::string shown(const std::string& path, const std::optional<TraceRecord>& record) {
  if (!record) return fmt::format("{}: (end of trace)", path);
  return fmt::format("{} line {}: {}", path, record->line, printable(record->text));
}

void run_diff(const std::string& first_path, const std::string& second_path) {
  TraceReader first = value_or_cannot_compare(TraceReader::open(first_path));
  TraceReader second = value_or_cannot_compare(TraceReader::open(second_path));
  if (first.header() != second.header()) {
    print(fmt::format("the traces differ in their first line:\n{}: {}\n{}: {}\n", first_path,
                      printable(first.header().dump()), second_path,
                      printable(second.header().dump())));
    throw Exit{kExitFailure};
  }
  TraceSteps first_steps(first);
  TraceSteps second_steps(second);
  for (std::uint64_t steps = 0;; ++steps) {
    const std::optional<TraceRecord> a = first_steps.next();
    const std::optional<TraceRecord> b = second_steps.next();
    if (!a && !b) {
      print(fmt::format("the traces are the same: {} steps\n", steps));
      return;
    }
    if (a && b && comparable(a->json) == comparable(b->json)) continue;
    print(fmt::format("the traces differ:\n{}\n{}\n", shown(first_path, a), shown(second_path, b)));
    throw Exit{kExitFailure};
  }
}

}  // namespace

void add_trace_commands(CLI::App& app) {
  CLI::App* trace = app.add_subcommand(
      "trace", "Read register traces written with --trace-registers or KIV_TRACE_REGISTERS");
  trace->require_subcommand(0, 1);

  auto show_path = std::make_shared<std::string>();
  CLI::App* show = trace->add_subcommand(
      "show", "Accesses per register, the handshake marks' timeline and the longest waits");
  show->add_option("FILE", *show_path, "Register trace")->required()->type_name("");
  show->callback([show_path] { run_show(*show_path); });

  auto paths = std::make_shared<std::vector<std::string>>();
  CLI::App* diff = trace->add_subcommand(
      "diff",
      "The first record where two traces of the same command differ, times aside: exit 0 when "
      "they are the same, 1 when they differ, 2 when one cannot be read");
  diff->add_option("A B", *paths, "Register traces")->required()->expected(2)->type_name("");
  diff->callback([paths] { run_diff((*paths)[0], (*paths)[1]); });
}

}  // namespace kiv::cli
