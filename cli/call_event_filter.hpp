// The driver's events of each host call ("invoking host exchange call" and the like) are info
// events: a run of many calls would print lines per call at -v. The program shows them from
// -vv on; at -v this sink passes every other event on to the one it wraps.
#pragma once

#include "kiv/log/log.hpp"

namespace kiv::cli {

class CallEventFilter : public log::Sink {
 public:
  // `next` must outlive the filter.
  explicit CallEventFilter(log::Sink& next) : next_(next) {}
  void write(const log::Event& event) override;

 private:
  log::Sink& next_;
};

}  // namespace kiv::cli
