/*
 * Decides how a call's slices are grouped and moves their bytes between the device and the host's
 * attached pages. The free functions work on the program's description alone: whether slices
 * overlap, which batches they form and how long their image is. The page object notes each
 * attachment as the host makes it, compares those notes with the program at start-up, and later
 * serves the reads and writes of the calls. Every access asks the driver anew for the attachment,
 * so a page detached in the meantime is noticed. The notes are the state shared between threads
 * and are guarded by the mutex.
 */
#include "device_program_pages.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "device_registers.hpp"
#include "host_memory.hpp"

namespace kiv::emulator {

// Inputs and outputs go into one list, so two overlapping inputs count as much as an input under
// an output. Sorting by page and start lets a single pass find any overlap.
bool shares_storage(const ProgramCall& call) {
  std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> ranges;
  for (const auto* slices : {&call.inputs, &call.outputs}) {
    for (const ProgramSlice& slice : *slices) {
      ranges.emplace_back(slice.page, slice.page_offset, slice.page_offset + slice.size);
    }
  }
  std::ranges::sort(ranges);
  // Walks each page's ranges by start, a group of equal starts at a time, keeping how far the
  // earlier groups of the page reach.
  std::uint64_t reach = 0;
  for (std::size_t group = 0; group < ranges.size();) {
    const auto [page, start, end] = ranges[group];
    static_cast<void>(end);
    if (group == 0 || std::get<0>(ranges[group - 1]) != page) reach = 0;
    // Ranges 0 to 64 and 32 to 96 share, since 32 is below the reach of 64; ranges 0 to 64 and 64
    // to 128 only touch and do not. An empty range that starts inside an earlier one counts as
    // well.
    if (start < reach) return true;
    std::size_t filled = 0;
    std::size_t next = group;
    for (; next < ranges.size() && std::get<0>(ranges[next]) == page &&
           std::get<1>(ranges[next]) == start;
         ++next) {
      // Among equal starts only ranges with bytes count, so an empty slice at 32 beside one from
      // 32 to 64 is no sharing, while two filled ones are.
      if (std::get<2>(ranges[next]) > start) ++filled;
      reach = std::max(reach, std::get<2>(ranges[next]));
    }
    if (filled > 1) return true;
    group = next;
  }
  return false;
}

// The ends are exclusive and cumulative: 2 and 5 give slices 0 to 1 and 2 to 4. Without ends each
// slice is its own batch. When ends are given the count is not consulted, so they must already
// rise to it, which the parser requires.
std::vector<SliceBatch> slice_batches(const std::vector<std::uint32_t>& ends, std::size_t count) {
  std::vector<SliceBatch> result;
  if (ends.empty()) {
    for (std::size_t i = 0; i < count; ++i) result.push_back(SliceBatch{i, i + 1});
    return result;
  }
  std::size_t begin = 0;
  for (const std::uint32_t end : ends) {
    result.push_back(SliceBatch{begin, end});
    begin = end;
  }
  return result;
}

// The furthest end, not the sum of sizes: 16 bytes at file offset 0 and 8 at 32 give 40. No slices
// give 0.
std::uint64_t image_length(const std::vector<ProgramSlice>& slices) {
  std::uint64_t length = 0;
  for (const ProgramSlice& slice : slices) {
    length = std::max(length, slice.file_offset + slice.size);
  }
  return length;
}

void ProgramPages::note_attachment(std::uint32_t index, std::uint32_t streaming_config) {
  std::lock_guard lock(mutex_);
  // Attaching a page again replaces its note, so it takes its place in the order from the latest
  // attachment.
  notes_[index] = AttachmentNote{++attachments_noted_, streaming_config};
}

void ProgramPages::check_start_up(const TileProgram& program) {
  std::map<std::uint32_t, AttachmentNote> notes;
  {
    std::lock_guard lock(mutex_);
    // Works on a copy, so the lock is not held during the driver queries and the host's thread can
    // go on noting attachments.
    notes = notes_;
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> attached;  // sequence, index
  std::vector<std::uint32_t> expected_order;
  for (const ProgramPage& page : program.pages) {
    const std::optional<Attachment> current = driver_.attachment(page.index);
    if (!current) {
      violations_.add(fmt::format("start-up: page {} is not attached", page.index));
      continue;
    }
    if (current->size != page.size) {
      violations_.add(
          fmt::format("start-up: page {} is attached with {} bytes, the program's page has {}",
                      page.index, current->size, page.size));
    }
    const auto note = notes.find(page.index);
    if (note == notes.end()) continue;
    if (note->second.streaming_config != kStreamingConfigValue) {
      violations_.add(
          fmt::format("start-up: page {} was attached while 0x3044 held 0x{:x}, expected 0x800",
                      page.index, note->second.streaming_config));
    }
    // A page enters both lists or neither, so a missing page is reported once and does not also
    // upset the order. For program order 3, 1, 2 and attachments made as 1, 3, 2, sorting by
    // sequence gives 1, 3, 2, which differs and is recorded.
    attached.emplace_back(note->second.sequence, page.index);
    expected_order.push_back(page.index);
  }
  std::ranges::sort(attached);
  std::vector<std::uint32_t> order;
  for (const auto& [sequence, index] : attached) order.push_back(index);
  if (order != expected_order) {
    violations_.add(fmt::format("start-up: pages attached in the order [{}], the program's is [{}]",
                                fmt::join(order, ", "), fmt::join(expected_order, ", ")));
  }
  // The opposite direction: buffers the host attached that the program does not list.
  for (const Attachment& buffer : driver_.attachments()) {
    if (std::ranges::find(program.pages, buffer.index, &ProgramPage::index) ==
        program.pages.end()) {
      violations_.add(fmt::format("start-up: buffer {} is attached but is no page of the program",
                                  buffer.index));
    }
  }
}

// The start-up check only records, and pages can be detached after it, so each call asks again and
// is refused at the first page missing.
bool ProgramPages::attached_for_call(const TileProgram& program) {
  for (const ProgramPage& page : program.pages) {
    if (!driver_.attachment(page.index)) {
      violations_.add(fmt::format(
          "host call started before the host pages were attached: page {} is not attached",
          page.index));
      return false;
    }
  }
  return true;
}

std::optional<Attachment> ProgramPages::reach(std::uint32_t page, std::uint64_t offset,
                                              std::uint64_t bytes, const std::string& what) {
  const std::optional<Attachment> attachment = driver_.attachment(page);
  if (!attachment) {
    violations_.add(fmt::format("{}: page {} is not attached", what, page));
    return std::nullopt;
  }
  // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that could
  // overflow. In a page of 4096 bytes, 8 bytes at 4090 are refused because only 6 remain.
  if (offset > attachment->size || bytes > attachment->size - offset) {
    violations_.add(fmt::format("{}: bytes {} to {} lie outside page {} as attached ({} bytes)",
                                what, offset, offset + bytes, page, attachment->size));
    return std::nullopt;
  }
  return attachment;
}

// A false result has always been recorded as a violation already, so callers need not report it
// themselves.
bool ProgramPages::read(std::uint32_t page, std::uint64_t offset, std::span<std::uint8_t> bytes,
                        const std::string& what) {
  const std::optional<Attachment> attachment = reach(page, offset, bytes.size(), what);
  if (!attachment) return false;
  if (read_host_memory(attachment->address + offset, bytes)) return true;
  violations_.add(
      fmt::format("{}: page {} at 0x{:x} cannot be read", what, page, attachment->address));
  return false;
}

bool ProgramPages::write(std::uint32_t page, std::uint64_t offset,
                         std::span<const std::uint8_t> bytes, const std::string& what) {
  // A slice that lies only partly inside the page is refused here as a whole, before any byte is
  // written.
  const std::optional<Attachment> attachment = reach(page, offset, bytes.size(), what);
  if (!attachment) return false;
  if (write_host_memory(attachment->address + offset, bytes)) return true;
  violations_.add(
      fmt::format("{}: page {} at 0x{:x} cannot be written", what, page, attachment->address));
  return false;
}

}  // namespace kiv::emulator
