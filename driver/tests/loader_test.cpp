// The loader against the emulated device: bootloader installation, whole loads checked tile by
// tile against tile_image, every refusal, and the state left behind after a stalled load.
#include "kiv/driver/loader.hpp"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "emulated_device_fixture.hpp"
#include "exchange_blocks.hpp"
#include "framing.hpp"
#include "kernel_requests.hpp"
#include "kiv/log/capturing_sink.hpp"
#include "kiv/package/application.hpp"
#include "kiv/testing/elf_writer.hpp"
#include "registers.hpp"

namespace kiv::driver {
namespace {

using driver::testing::OpenDeviceTest;
using driver::testing::outcome;
using package::Application;
using package::Segment;
using package::TileImage;
using registers::kAutoloaderBusy;
using registers::kAutoloaderControl;
using registers::kAutoloaderData;
using registers::kAutoloaderZone;
using registers::kCcsr;

// SetUp writes this value into CCSR and expect_windows_restored compares against it, so a load
// that ends without putting the register back shows up as a difference.
constexpr std::uint32_t kCcsrBefore = 0x0000F603;  // bits 1 and 10 set, so parking shows

// Byte i is (seed * 31 + i * 7) mod 256, so pattern(3, 1) gives 31, 38, 45. Both factors are odd:
// a run repeats after 256 bytes and not before, and two seeds give the same bytes just when they
// differ by a multiple of 256.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return bytes;
}

// `memory_size` may exceed data.size(): tile_of passes one data byte fewer than memory for its
// tail, and the 644-frame case passes ten bytes for a whole oversized image.
Segment segment(std::uint32_t address, std::uint32_t memory_size, std::vector<std::uint8_t> data) {
  return Segment{address, memory_size, std::move(data), 0};
}

// A tile whose image is `bytes` long: data from the image base, a gap, more data at the end.
TileImage tile_of(std::uint32_t physical, std::uint32_t bytes) {
  TileImage tile;
  tile.physical_tile = physical;
  // Up to 300 bytes the head is the whole image. Above 600 the tail takes the last third, at least
  // 200 bytes, so it starts beyond the head and `tail - 1` cannot wrap. For 998 bytes the head is
  // 300, the tail is 332 and starts at offset 666, which leaves a gap of 366.
  const std::uint32_t head = std::min<std::uint32_t>(bytes, 300);
  tile.segments.push_back(segment(kImageBaseAddress, head, pattern(head, physical)));
  if (bytes > 2 * head) {
    const std::uint32_t tail = bytes / 3;
    tile.segments.push_back(
        segment(kImageBaseAddress + bytes - tail, tail, pattern(tail - 1, physical + 1)));
  }
  return tile;
}

// `count` tiles whose physical numbers are not their positions, with image sizes that vary
// from batch to batch (so a shorter batch follows a longer one).
Application application(std::size_t count) {
  Application app;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t batch = i / kTilesPerBatch;
    // Sizes in even batches vary: tile 0 gets 1 byte, tile 1 gets 998, tile 31 wraps round to 908.
    // The physical numbers run 5, 8, 11 and so on, which leaves numbers such as 7 and 1000 free
    // for the tests that replace a tile.
    const std::uint32_t bytes =
        batch % 2 == 0 ? static_cast<std::uint32_t>(1 + (i * 997) % 30000) : 100;
    app.tiles.push_back(tile_of(static_cast<std::uint32_t>(3 * i + 5), bytes));
  }
  return app;
}

std::vector<std::uint8_t> bootloader_file(std::size_t bytes) {
  return kiv::testing::bootloader_elf(pattern(bytes, 99));
}

class LoaderTest : public OpenDeviceTest {
 protected:
  using OpenDeviceTest::OpenDeviceTest;

  // One byte is enough for tests that do not look at the bootloader itself, since it is padded to
  // a whole KiB.
  Loader loader(std::size_t bootloader_bytes = 1) {
    return Loader::create(device(), bootloader_file(bootloader_bytes)).value();
  }

  // Every tile's memory as the emulated bootloader rebuilt it equals its tile_image,
  // followed by zeros to the end of its last frame.
  void expect_tiles_loaded(const Application& app) {
    // Call this after the load has returned. ASSERT_EQ leaves the helper at the first tile that
    // differs, but the calling test goes on.
    for (const TileImage& tile : app.tiles) {
      std::vector<std::uint8_t> expected = app.tile_image(tile.physical_tile).value();
      // A small image still fills the minimum number of frames: 100 bytes take 17 frames of 992
      // payload bytes, so 16864 bytes are expected, zero from offset 100 on.
      const std::size_t frames = frame_count(std::max(expected.size(), kMinimumImageBytes));
      expected.resize(frames * kFramePayloadBytes, 0);
      ASSERT_EQ(emulated_.tile_memory(tile.physical_tile), expected)
          << "tile " << tile.physical_tile;
    }
  }

  // The windows hold their operational values and CCSR its value from before the load.
  void expect_windows_restored() {
    // Eight consecutive instances share one control value, hence the division by 8. The checks
    // hold for refused, cancelled and stalled loads as much as for completed ones, so those tests
    // call this too.
    for (std::uint32_t instance = 0; instance < xb::kInstances; ++instance) {
      EXPECT_EQ(emulated_.read_register(xb::address(instance)), xb::control(instance / 8))
          << "window " << instance;
    }
    EXPECT_EQ(emulated_.read_register(kCcsr), kCcsrBefore);
    EXPECT_TRUE(emulated_.attachments().empty());
  }

  // The base class is set up first. CCSR is then written straight into the emulated device, so the
  // value is in place before a test body starts a load.
  void SetUp() override {
    OpenDeviceTest::SetUp();
    emulated_.write_register(kCcsr, kCcsrBefore);
  }
};

// `second_start` includes the busy bit, which the test masks off because it reads the register
// after the autoloader has finished. In the table it equals ((tile_count - 1) << 9) + 0x13F: 64
// tiles give 0x7E00 + 0x13F = 0x7F3F. `second_zone` ends in the bootloader size in KiB, rounded
// up: 2500 bytes give 3.
struct InstallCase {
  std::size_t bootloader_bytes;
  std::size_t tile_count;
  std::uint32_t second_zone;
  std::uint32_t second_start;
};

TEST_F(LoaderTest, InstallsTheBootloaderWithTheZoneAndStartValues) {
  const InstallCase cases[] = {
      {1, 64, 0x0209C001, 0x7F3F},  // 1 byte: one KiB
      {1, 2048, 0x0209C001, 0xFFF3F},
      {4096, 64, 0x0209C004, 0x7F3F},  // exactly the descriptor area
      {2500, 128, 0x0209C003, 0xFF3F},
  };
  // The cases share one emulated device, so each installation must overwrite what the one before
  // it left. The 64-tile case after the 2048-tile one would show a tile count that stayed behind.
  for (const InstallCase& c : cases) {
    SCOPED_TRACE(c.bootloader_bytes);
    SCOPED_TRACE(c.tile_count);
    const Loader installer = loader(c.bootloader_bytes);
    log::CapturingSink sink;
    ASSERT_EQ(outcome(installer.install_bootloader(c.tile_count)), "ok");
    // The emulated autoloader checks the upload start against its zone value, the tile start
    // against the upload, and clears the busy bit when each start finishes.
    EXPECT_EQ(emulated_.violations(), std::vector<std::string>{});
    EXPECT_EQ(emulated_.autoloader_tile_count(), c.tile_count);
    EXPECT_EQ(emulated_.read_register(kAutoloaderZone), c.second_zone);
    EXPECT_EQ(emulated_.read_register(kAutoloaderControl), c.second_start & ~kAutoloaderBusy);
    const std::span<const std::uint8_t> image = installer.bootloader();
    // The data register keeps the last word written, which is the final four bytes of the image,
    // lowest byte first. Subtracting 4 relies on the padding: one byte of payload becomes 1024
    // bytes, so `last` is 1020. The bytes are widened before shifting so that `<< 24` works on an
    // unsigned value.
    const std::size_t last = image.size() - 4;
    EXPECT_EQ(emulated_.read_register(kAutoloaderData),
              std::uint32_t{image[last]} | std::uint32_t{image[last + 1]} << 8 |
                  std::uint32_t{image[last + 2]} << 16 | std::uint32_t{image[last + 3]} << 24);
    const auto events = sink.find("installing secondary bootloader");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("tile_count"), std::to_string(c.tile_count));
    // Rounded up to whole KiB: 1 gives 1024, 2500 gives 3072 and 4096 stays as it is.
    EXPECT_EQ(events[0].field("bootloader_bytes"),
              std::to_string((c.bootloader_bytes + 1023) / 1024 * 1024));
  }
}

TEST_F(LoaderTest, LoadsOneBatch) {
  const Application app = application(64);
  log::CapturingSink sink;
  ASSERT_EQ(outcome(loader().load(app, 0)), "ok");
  EXPECT_EQ(emulated_.violations(), std::vector<std::string>{});
  expect_tiles_loaded(app);
  // One batch, the sentinel, then the final mark: 0 stands for the number of batches.
  EXPECT_EQ(emulated_.observed_marks(), (std::vector<std::uint32_t>{1, 1, 1}));
  EXPECT_TRUE(emulated_.application_running());
  expect_windows_restored();

  const auto started = sink.find("loading application");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("tile_count"), "64");
  // The event shows the argument as it was passed, 0, although the mark written in the end is 1,
  // the batch count.
  EXPECT_EQ(started[0].field("final_mark"), "0");
  const auto batches = sink.find("submitting application tile batch");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].field("batch"), "0");
  EXPECT_EQ(batches[0].field("first_tile"), "0");
  const auto loaded = sink.find("application loaded and initial synchronization completed");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].field("tile_count"), "64");
}

TEST_F(LoaderTest, EmitsWhatTileImageEmitsForEveryTile) {
  const Application app = application(128);
  std::vector<log::RecordedEvent> expected;
  for (const TileImage& tile : app.tiles) {
    // A sink for each tile, gone before the next one is made, so it holds just the event of its
    // own tile_image call.
    const log::CapturingSink sink;
    ASSERT_TRUE(app.tile_image(tile.physical_tile));
    const auto events = sink.find("reconstructing tile image");
    ASSERT_EQ(events.size(), 1u);
    expected.push_back(events[0]);
  }
  // Created after the reference events, so it captures those of the load alone. Calling
  // expect_tiles_loaded before the count below would add events, because it calls tile_image
  // itself.
  const log::CapturingSink sink;
  ASSERT_EQ(outcome(loader().load(app, 0)), "ok");
  const auto events = sink.find("reconstructing tile image");
  ASSERT_EQ(events.size(), app.tiles.size());
  // Events are compared by position, so the load must report tiles in application order, also
  // across the batch boundary at tile 64.
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].level, log::Level::trace);
    EXPECT_EQ(events[i].target, expected[i].target);
    ASSERT_EQ(events[i].fields.size(), 3u);
    for (const char* name : {"physical_tile", "load_base", "image_bytes"}) {
      EXPECT_EQ(events[i].field(name), expected[i].field(name)) << "tile " << i << " " << name;
    }
  }
  EXPECT_EQ(events[0].field("load_base"), "0x4c010");
}

TEST_F(LoaderTest, LoadsTheLargestApplication) {
  const Application app = application(2048);
  std::vector<std::size_t> progress;
  log::CapturingSink sink;
  // The callback gets the running number of loaded tiles after each batch, 64, 128 and so on up to
  // 2048, and returning true lets the load go on.
  ASSERT_EQ(outcome(loader(3000).load(app, 0,
                                      [&](std::size_t loaded, std::size_t total) {
                                        EXPECT_EQ(total, 2048u);
                                        progress.push_back(loaded);
                                        return true;
                                      })),
            "ok");
  EXPECT_EQ(emulated_.violations(), std::vector<std::string>{});
  EXPECT_EQ(emulated_.batches_received(), 32u);
  expect_tiles_loaded(app);
  // A 1 for each of the 32 batches and another for the sentinel, then the final mark, which is the
  // batch count because 0 was passed.
  std::vector<std::uint32_t> marks(33, 1);
  marks.push_back(32);
  EXPECT_EQ(emulated_.observed_marks(), marks);
  expect_windows_restored();

  const auto batches = sink.find("submitting application tile batch");
  ASSERT_EQ(batches.size(), 32u);
  EXPECT_EQ(batches[31].field("batch"), "31");
  // Batch 31 starts at tile 31 * 64 = 1984.
  EXPECT_EQ(batches[31].field("first_tile"), "1984");
  // Odd batches hold tiny images only: 17 frames each.
  EXPECT_EQ(batches[1].field("transport_bytes"), std::to_string(0x111000));
  ASSERT_EQ(progress.size(), 32u);
  EXPECT_EQ(progress.front(), 64u);
  EXPECT_EQ(progress.back(), 2048u);
}

TEST_F(LoaderTest, ProgressCanStopTheLoadAfterABatch) {
  const Application app = application(256);
  // It returns true for 64 and false for 128, so the third and fourth batches are not sent and the
  // error names 128 tiles.
  const auto stop_after_two = [](std::size_t loaded, std::size_t) { return loaded < 128; };
  EXPECT_EQ(outcome(loader(100).load(app, 0, stop_after_two)),
            DriverError::cancelled("load application after 128 of 256 tiles").debug());
  EXPECT_EQ(emulated_.batches_received(), 2u);
  EXPECT_FALSE(emulated_.application_running());
  EXPECT_TRUE(emulated_.attachments().empty());
  expect_windows_restored();
}

TEST_F(LoaderTest, TinyImagesSendSeventeenFrames) {
  Application app;
  for (std::uint32_t i = 0; i < 64; ++i) app.tiles.push_back(tile_of(i, 1));
  log::CapturingSink sink;
  // A nonzero mark is used as given, so the last mark observed is 9 and not the batch count.
  ASSERT_EQ(outcome(loader().load(app, 9)), "ok");
  const auto batches = sink.find("submitting application tile batch");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].field("transport_bytes"), std::to_string(0x1000 + 64 * 17 * 1024));
  // A frame takes 1024 bytes in the transport, but tile memory receives just its 992 payload
  // bytes.
  EXPECT_EQ(emulated_.tile_memory(0).size(), 17 * kFramePayloadBytes);
  expect_tiles_loaded(app);
  EXPECT_EQ(emulated_.observed_marks().back(), 9u);
  EXPECT_EQ(emulated_.violations(), std::vector<std::string>{});
}

TEST_F(LoaderTest, RefusesIncompleteBatchesBeforeInstallingTheBootloader) {
  const Loader installer = loader();
  // 63 and 65 miss a batch boundary on either side. 2112 is 33 complete batches, one more than the
  // largest load above, and gets the same message.
  for (const std::size_t count : {1, 63, 65, 2112}) {
    SCOPED_TRACE(count);
    const Application app = application(count);
    log::CapturingSink sink;
    EXPECT_EQ(outcome(installer.load(app, 0)),
              driver::testing::invalid("tile count is not complete loader batches"));
    // The event comes before this refusal, whereas an invalid package is refused before the event
    // is emitted.
    EXPECT_EQ(sink.find("loading application").size(), 1u);
  }
  // These zeros mean that neither creating the loader nor the refused loads wrote to the
  // autoloader.
  EXPECT_EQ(emulated_.autoloader_tile_count(), 0u);
  EXPECT_EQ(emulated_.read_register(kAutoloaderControl), 0u);
  EXPECT_EQ(emulated_.read_register(kAutoloaderData), 0u);
  EXPECT_TRUE(emulated_.attach_history().empty());
}

TEST_F(LoaderTest, RefusesAnInvalidPackageBeforeTouchingTheDevice) {
  Application app = application(64);
  // Tile 2 has the physical number 3 * 2 + 5 = 11, so tile 3 becomes a second tile 11.
  app.tiles[3].physical_tile = app.tiles[2].physical_tile;
  log::CapturingSink sink;
  EXPECT_EQ(outcome(loader().load(app, 0)),
            DriverError(package::PackageError::invalid(
                            fmt::format("duplicate physical tile {}", app.tiles[2].physical_tile)))
                .debug());
  EXPECT_TRUE(sink.find("loading application").empty());
  EXPECT_EQ(emulated_.autoloader_tile_count(), 0u);
}

// `segments` goes into a tile with physical number 7, and `message` is the full text of the
// refusal. The messages print the address found in decimal: 311296 is 0x4C000.
struct TileRefusal {
  const char* name;
  std::vector<Segment> segments;
  std::string message;
};

TEST_F(LoaderTest, RefusesTilesTheSecondaryLoaderCannotTake) {
  // 643 frames of 992 bytes are 637856 bytes, or 0x9BBA0. Counted from 0x4C010 they end at
  // 0xE7BB0, the limit in the last message, and one byte more needs a 644th frame. That case has
  // only ten data bytes, so it is the memory size that counts.
  const std::uint32_t largest = kMaximumTileFrames * kFramePayloadBytes;
  const TileRefusal cases[] = {
      {"below the image base",
       {segment(0x4C000, 16, pattern(16, 1))},
       "tile 7 begins at Some(311296), not secondary-loader address 0x4c010"},
      {"above the image base",
       {segment(0x4C014, 16, pattern(16, 1))},
       "tile 7 begins at Some(311316), not secondary-loader address 0x4c010"},
      {"no segments", {}, "tile 7 begins at None, not secondary-loader address 0x4c010"},
      {"644 frames",
       {segment(kImageBaseAddress, largest + 1, pattern(10, 1))},
       "tile 7 application image needs 644 frames, but the secondary loader accepts at most "
       "643; image ends beyond 0xe7bb0"},
  };
  const Loader installer = loader();
  for (const TileRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    Application app = application(128);
    // Position 73 lies in the second batch, so the check must reach beyond the first one. Number 7
    // is not of the form 3 * i + 5, so it duplicates no other tile and the package check does not
    // refuse it first.
    app.tiles[64 + 9] = TileImage{7, 0, 0, 0, c.segments};  // batch 1
    EXPECT_EQ(outcome(installer.load(app, 0)), driver::testing::invalid(c.message));
    expect_windows_restored();
  }
}

TEST_F(LoaderTest, AcceptsTheLargestImage) {
  Application app = application(64);
  const std::uint32_t largest = kMaximumTileFrames * kFramePayloadBytes;
  // The image fills its last frame to the end, so tile memory is exactly `largest` bytes with no
  // padding. Number 1000 collides with none of the 3 * i + 5 numbers.
  app.tiles[5] =
      TileImage{1000, 0, 0, 0, {segment(kImageBaseAddress, largest, pattern(largest, 4))}};
  ASSERT_EQ(outcome(loader().load(app, 0)), "ok");
  EXPECT_EQ(emulated_.violations(), std::vector<std::string>{});
  EXPECT_EQ(emulated_.tile_memory(1000).size(), largest);
  expect_tiles_loaded(app);
}

TEST_F(LoaderTest, FinalMarkAboveSixteenBitsFailsAfterEveryTile) {
  const Application app = application(128);
  // The range check comes when the final mark is due, after both batches and the sentinel. Hence
  // three marks of 1, no fourth mark, and an application that does not run.
  EXPECT_EQ(outcome(loader().load(app, 0x10000)),
            driver::testing::invalid("HSP mark out of range"));
  EXPECT_EQ(emulated_.batches_received(), 2u);
  EXPECT_EQ(emulated_.observed_marks(), (std::vector<std::uint32_t>{1, 1, 1}));
  EXPECT_FALSE(emulated_.application_running());
  expect_windows_restored();
}

// The device may still write into a transport it could not be detached from: the load leaves
// that memory mapped for the life of the process rather than handing it back to the system.
TEST_F(LoaderTest, TransportADetachFailedForStaysMapped) {
  // The failed detach does not fail the load, which still returns ok and reports the failure as a
  // warning.
  emulated_.fail_request(requests::kDetachHostBuffer, EIO);
  const log::CapturingSink sink;
  ASSERT_EQ(outcome(loader().load(application(64), 0)), "ok");
  ASSERT_EQ(emulated_.attach_history().size(), 1u);
  // The history still gives the address and size of the transport after the load has returned and
  // the loader is gone.
  const emulator::Attachment transport = emulated_.attach_history()[0];
  auto* first = reinterpret_cast<std::uint8_t*>(transport.address);
  // mincore fails with ENOMEM on an address that is not mapped, so it can probe without touching
  // the memory. It needs page-aligned addresses, which steps of 1 MiB from the start of the
  // mapping keep. The probe comes before first[0] is read, since reading an unmapped page would
  // crash the test.
  for (std::size_t offset = 0; offset < transport.size; offset += 0x100000) {
    unsigned char resident = 0;
    ASSERT_EQ(::mincore(first + offset, 1, &resident), 0) << "offset " << offset;
  }
  EXPECT_EQ(first[0], 0xFF);  // what the execute sentinel left
  const auto warnings = sink.find("host buffer detach failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::warn);
  EXPECT_EQ(warnings[0].field("index"), "0");

  // Detach first, then unmap: the other order would leave the device attached to memory that is
  // gone. The test has to unmap it because the load deliberately did not.
  ASSERT_EQ(outcome(device().detach_all_buffers()), "ok");
  ::munmap(first, transport.size);
}

// The option is a batch index, not a count: batches 0 and 1 are answered, batch 2 arrives and gets
// no answer, so three batches have been received when the load stalls.
class StallingLoaderTest : public LoaderTest {
 protected:
  // Static because the constructor calls it before the base class exists.
  static emulator::Options stall_after_batch_two() {
    emulator::Options options;
    options.stall_after_batch = 2;
    return options;
  }
  StallingLoaderTest() : LoaderTest(stall_after_batch_two()) {}
};

TEST_F(StallingLoaderTest, NamesTheBatchAndRestoresTheDevice) {
  const Application app = application(256);
  // A batch is handed over with a 1 in the mark register, and the load waits for the device to
  // turn it into 0. The 1 still observed belongs to the unanswered batch, whose number is put in
  // front of the text of the wait.
  EXPECT_EQ(outcome(loader().load(app, 0)),
            DriverError::timeout("bootloader batch 2: device timeout: HSP register 0x302c: "
                                 "expected 0, observed 1")
                .debug());
  EXPECT_EQ(emulated_.batches_received(), 3u);
  expect_windows_restored();
  // One entry means that the transport, index 0, was detached once even though the load failed.
  EXPECT_EQ(emulated_.detach_history(), std::vector<std::uint32_t>{0});
}

TEST_F(StallingLoaderTest, AStopEndsTheLoadAndRestoresTheDevice) {
  const Application app = application(256);
  std::stop_source stop;
  device_->set_stop_token(stop.get_token());
  // Stops once the device sits on batch 2, which it never answers.
  const std::jthread stopper([&] {
    // A count of 3 means that batches 0 to 2 have arrived. A stop before that could end an earlier
    // wait, and the error would then name another step.
    while (emulated_.batches_received() < 3)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.request_stop();
  });
  EXPECT_EQ(
      outcome(loader().load(app, 0)),
      DriverError::cancelled("bootloader batch 2: HSP register 0x302c: expected 0, observed 1")
          .debug());
  expect_windows_restored();
  EXPECT_EQ(emulated_.detach_history(), std::vector<std::uint32_t>{0});
}

}  // namespace
}  // namespace kiv::driver
