// The "emulated_program" part of a package description: which host calls the emulated
// device's program answers and what each computes. `kiv package build` turns it into an
// emulated tile program at the image base of physical tile 0; `kiv package show` reports the
// one a package carries.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "kiv/package/application.hpp"

namespace kiv::cli {

// The description's form:
//   "emulated_program": {
//     "end_after_calls": 0,                                        (optional, 0: never)
//     "calls": [{"name": "graph", "operation": "xor_position", "key": 33}, ...]
//   }
// Each named host call of `application` becomes a call of the program with the call's command,
// phases, slices and batch ends; the pages are those of the attach order. The program goes
// into a segment of its own at 0x4C010 of physical tile 0, first in the tile's list.
[[nodiscard]] std::expected<void, std::string> add_emulated_program(
    package::Application& application, const nlohmann::ordered_json& description);

// "none", "refused: <why>", or the program's calls, one per line after the first.
std::string describe_emulated_program(const package::Application& application);
// The same as JSON: null, {"refused": "<why>"}, or {"end_after_calls": N, "calls": [{"command",
// "operation", "key", "phases"}, ...]}.
nlohmann::ordered_json emulated_program_json(const package::Application& application);

}  // namespace kiv::cli
