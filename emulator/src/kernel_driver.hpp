// The emulated kernel driver: answers the request table, checks arguments the way a careful
// driver does, records every request and buffer attachment, and fails requests on demand.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "kiv/emulator/emulated_device.hpp"

namespace kiv::emulator {

class KernelDriver {
 public:
  // Answers one request: 0 on success, -1 with errno set, or an injected result.
  int request(unsigned long code, std::uint64_t argument);

  void fail_request(unsigned long code, int error_number);
  void return_from_request(unsigned long code, int result);
  void answer_icu_with(std::uint32_t word0);
  // Calls `observer` after every successful attachment, on the requesting thread.
  void observe_attachments(std::function<void(const Attachment&)> observer);

  std::vector<Request> requests() const;
  std::vector<Attachment> attachments() const;
  std::optional<Attachment> attachment(std::uint32_t index) const;
  std::vector<Attachment> attach_history() const;
  std::vector<std::uint32_t> detach_history() const;

 private:
  // The errno of a request that cannot be answered, or 0 after answering it.
  int answer(unsigned long code, std::uint64_t argument);
  int attach_buffer(std::uint64_t argument);
  int detach_buffer(std::uint64_t argument);
  int mailbox(std::uint64_t argument);
  int set_secondary_id(std::uint64_t argument);

  mutable std::mutex mutex_;
  std::map<unsigned long, int> failures_;
  std::map<unsigned long, int> results_;
  std::optional<std::uint32_t> icu_answer_;
  std::vector<Request> requests_;
  std::map<std::uint32_t, Attachment> attached_;
  std::vector<Attachment> attach_history_;
  std::vector<std::uint32_t> detach_history_;
  std::function<void(const Attachment&)> attach_observer_;
};

}  // namespace kiv::emulator
