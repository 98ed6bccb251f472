/*
 * Keeps a running count and the planned faults for each kind of call, so that asking once per call
 * yields the error number to fail with, if any.
 */
#include "fault_plan.hpp"

#include <algorithm>

namespace kiv::emulator {

std::optional<int> FaultPlan::result_of(unsigned long code) const {
  if (auto it = results_.find(code); it != results_.end()) return it->second;
  return std::nullopt;
}

void FaultPlan::Counter::add(Fault fault) {
  std::erase_if(faults_, [&](const Fault& old) { return old.occurrence == fault.occurrence; });
  faults_.push_back(fault);
}

std::optional<int> FaultPlan::Counter::next() {
  // Incremented before comparing, so the first call is occurrence 1, counted from the start and
  // not from when the fault was added.
  ++occurrences_;
  // A fault for this very occurrence wins over one for every occurrence.
  std::optional<int> every;
  for (const Fault& fault : faults_) {
    if (fault.occurrence == occurrences_) return fault.error_number;
    if (!fault.occurrence) every = fault.error_number;
  }
  return every;
}

}  // namespace kiv::emulator
