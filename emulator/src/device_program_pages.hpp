// The host pages as the device program sees them: the geometry of a call's slices (whether they
// share page storage, how they move in batches, how long the image they carve up is), the
// attachments the host made for a session, and the pages' bytes, read and written the way a
// device does DMA. Every departure from the protocol found here is recorded as a violation.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kernel_driver.hpp"
#include "kiv/emulator/tile_program.hpp"
#include "violation_log.hpp"

namespace kiv::emulator {

// Slices [begin, end) of a call's inputs or outputs that move together.
struct SliceBatch {
  std::size_t begin;
  std::size_t end;
};

// Whether two of the call's slices (inputs and outputs alike) share bytes of a page: then the
// host streams the call's data between the phases. Half-open ranges; an empty slice shares
// bytes only when it lies strictly inside another.
bool shares_storage(const ProgramCall& call);

// The batches of `count` slices: one per slice without `ends`, else from end to end.
std::vector<SliceBatch> slice_batches(const std::vector<std::uint32_t>& ends, std::size_t count);

// The length of the image that `slices` carve up: where the furthest of them ends.
std::uint64_t image_length(const std::vector<ProgramSlice>& slices);

class ProgramPages {
 public:
  ProgramPages(const KernelDriver& driver, ViolationLog& violations)
      : driver_(driver), violations_(violations) {}

  // The host attached buffer `index` while 0x3044 held `streaming_config`. Runs on the host's
  // thread.
  void note_attachment(std::uint32_t index, std::uint32_t streaming_config);
  // The pages the host attached before acknowledging the start-up: the program's, in its order
  // and sizes, each while 0x3044 held 0x800, and no other buffer.
  void check_start_up(const TileProgram& program);
  // Whether every page of the program is attached as a host call starts.
  bool attached_for_call(const TileProgram& program);

  // Copies `bytes.size()` bytes from `offset` of `page`, or to it; false when the page is not
  // attached, the bytes lie outside it, or host memory refuses them. `what` names the transfer
  // in the violation.
  bool read(std::uint32_t page, std::uint64_t offset, std::span<std::uint8_t> bytes,
            const std::string& what);
  bool write(std::uint32_t page, std::uint64_t offset, std::span<const std::uint8_t> bytes,
             const std::string& what);

 private:
  // What 0x3044 held when a buffer was attached.
  struct AttachmentNote {
    std::uint64_t sequence;
    std::uint32_t streaming_config;
  };

  // The attachment of `page` with `bytes` bytes from `offset` inside it, or a violation.
  std::optional<Attachment> reach(std::uint32_t page, std::uint64_t offset, std::uint64_t bytes,
                                  const std::string& what);

  const KernelDriver& driver_;
  ViolationLog& violations_;

  std::mutex mutex_;                               // guards the notes, made on the host's thread
  std::map<std::uint32_t, AttachmentNote> notes_;  // the latest attachment of each index
  std::uint64_t attachments_noted_ = 0;
};

}  // namespace kiv::emulator
