// The faults a test or `kiv emulate` asks the emulated kernel driver to inject: a request, an
// open of the node or a mapping of its window fails with a chosen error number, every time
// or only at its N-th occurrence; or a request returns a chosen value.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "kiv/emulator/emulated_device.hpp"

namespace kiv::emulator {

class FaultPlan {
 public:
  void fail_request(unsigned long code, Fault fault) { requests_[code].add(fault); }
  void return_from_request(unsigned long code, int result) { results_[code] = result; }
  void fail_open(Fault fault) { opens_.add(fault); }
  void fail_mmap(Fault fault) { mappings_.add(fault); }

  // Each counts one occurrence and returns the error number it must fail with, if any.
  std::optional<int> next_request(unsigned long code) { return requests_[code].next(); }
  std::optional<int> next_open() { return opens_.next(); }
  std::optional<int> next_mmap() { return mappings_.next(); }

  // The value request `code` must return instead of its answer, if any.
  std::optional<int> result_of(unsigned long code) const;

 private:
  // The faults of one kind of call and how often it was made.
  class Counter {
   public:
    // A fault for every occurrence replaces the previous one; one for the N-th replaces the
    // previous one for the same N.
    void add(Fault fault);
    std::optional<int> next();

   private:
    std::vector<Fault> faults_;
    std::size_t occurrences_ = 0;
  };

  std::map<unsigned long, Counter> requests_;
  std::map<unsigned long, int> results_;
  Counter opens_;
  Counter mappings_;
};

}  // namespace kiv::emulator
