// Configuration of the LD_PRELOAD emulated device, read from environment variables (set by
// `kiv emulate`).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/emulator/emulated_device.hpp"

namespace kiv::emulator {

inline constexpr const char* kDeviceVariable = "KIV_EMULATE_DEVICE";
inline constexpr const char* kFailRequestVariable = "KIV_EMULATE_FAIL_REQUEST";
inline constexpr const char* kFailOpenVariable = "KIV_EMULATE_FAIL_OPEN";
inline constexpr const char* kFailMmapVariable = "KIV_EMULATE_FAIL_MMAP";
inline constexpr const char* kRequestResultVariable = "KIV_EMULATE_REQUEST_RESULT";
inline constexpr const char* kIcuAnswerVariable = "KIV_EMULATE_ICU_ANSWER";
inline constexpr const char* kAutoloaderDelayVariable = "KIV_EMULATE_AUTOLOADER_DELAY_US";
inline constexpr const char* kStallAfterBatchVariable = "KIV_EMULATE_STALL_AFTER_BATCH";
inline constexpr const char* kStallAtSentinelVariable = "KIV_EMULATE_STALL_AT_SENTINEL";
inline constexpr const char* kStallAtFinalMarkVariable = "KIV_EMULATE_STALL_AT_FINAL_MARK";
inline constexpr const char* kAcknowledgeVariable = "KIV_EMULATE_ACKNOWLEDGE_WITHOUT_READING";
inline constexpr const char* kAuditVariable = "KIV_EMULATE_AUDIT";
inline constexpr const char* kHoldRecordVariable = "KIV_EMULATE_HOLD_RECORD";
inline constexpr const char* kStallAtPhaseVariable = "KIV_EMULATE_STALL_AT_PHASE";
inline constexpr const char* kAnswerDelayVariable = "KIV_EMULATE_ANSWER_DELAY_US";
inline constexpr const char* kSkipOutputVariable = "KIV_EMULATE_SKIP_OUTPUT_OF_CALL";
inline constexpr const char* kNoProgramVariable = "KIV_EMULATE_NO_PROGRAM";

inline constexpr const char* kDefaultDevicePath = "/dev/kiv0";

// Faults are written ERRNO[@N] (a name such as EIO, or a number; @N: only the N-th time),
// request faults CODE:ERRNO[@N], injected results CODE:VALUE, several separated by commas.
// Request codes must be requests of the KIV kernel driver.
struct PreloadConfig {
  std::string device_path = kDefaultDevicePath;
  Options options;
  std::vector<std::pair<unsigned long, Fault>> failures;  // request code, fault
  std::vector<std::pair<unsigned long, int>> results;     // request code, returned value
  std::vector<Fault> open_failures;
  std::vector<Fault> mmap_failures;
  std::optional<std::uint32_t> icu_answer;
  std::string audit_path;  // empty: standard error
  // Where each process appends "PID holds" when it comes to hold the node and "PID let go"
  // when it closes its last node descriptor; empty: nowhere. Read by `kiv emulate` to tell
  // whether a program that died by a signal still held the device.
  std::string hold_record_path;
};

// Reads the configuration through `lookup` (getenv or a test's table); an unset variable keeps
// the default. The error names the variable and what is wrong with its value.
[[nodiscard]] std::expected<PreloadConfig, std::string> read_preload_config(
    const std::function<const char*(const char*)>& lookup);

// The lines of the hold record.
inline constexpr const char* kHoldsMark = "holds";
inline constexpr const char* kLetGoMark = "let go";

// First line of each process's section of the audit file; the line ends with ": clean" when
// the process left nothing behind and broke no rule, and with ":" followed by indented
// findings otherwise.
inline constexpr const char* kAuditHeading = "emulated KIV device audit of process";

}  // namespace kiv::emulator
