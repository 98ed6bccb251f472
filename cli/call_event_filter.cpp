/*
 * Drops an event when its target is kiv_driver and its message equals one of three fixed texts,
 * and hands the others to the wrapped sink. The comparison covers the whole message, so a driver
 * text worded differently passes through.
 */
#include "call_event_filter.hpp"

#include <algorithm>
#include <string_view>

namespace kiv::cli {

void CallEventFilter::write(const log::Event& event) {
  static constexpr std::string_view kPerCall[] = {"invoking host exchange call",
                                                  "host exchange call completed",
                                                  "invoking streaming host exchange call"};
  if (event.target == "kiv_driver" &&
      std::ranges::find(kPerCall, event.message) != std::end(kPerCall)) {
    return;
  }
  next_.write(event);
}

}  // namespace kiv::cli
