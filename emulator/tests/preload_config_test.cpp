/*
 * Checks how KIV_EMULATE_ variables become a PreloadConfig, or an error text that begins with the
 * variable at fault. Each test passes a map through the read helper, so the settings come from the
 * test and not from the process environment. Accepted settings are checked field by field on the
 * device entries, refused ones by their message, in full or by its beginning. Settings for several
 * devices may carry a suffix naming one device, and the last test walks the table of options
 * instead of listing them.
 */
#include "preload_config.hpp"

#include <cerrno>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kiv::emulator {
namespace {

// Plays the environment: as with getenv, a missing variable is a null pointer and a set one a C
// string. The pointers lead into the map's own strings, so they hold only while the map does; the
// temporary maps in the tests outlive the call.
std::expected<PreloadConfig, std::string> read(const std::map<std::string, std::string>& env) {
  return read_preload_config([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(PreloadConfig, DefaultsWithoutVariables) {
  auto config = read({});
  ASSERT_TRUE(config);
  // Without any variable there is still one device entry, at index 0.
  EXPECT_EQ(config->devices[0].path, "/dev/kiv0");
  EXPECT_EQ(config->devices[0].options.autoloader_delay, std::chrono::microseconds(200));
  EXPECT_FALSE(config->devices[0].options.stall_after_batch);
  EXPECT_TRUE(config->devices[0].failures.empty());
  EXPECT_TRUE(config->audit_path.empty());
}

TEST(PreloadConfig, ReadsEveryVariable) {
  auto config = read({{"KIV_EMULATE_DEVICE", "/dev/kiv3"},
                      {"KIV_EMULATE_FAIL_REQUEST", "0xC008ED0A:EIO,0xED22:12@3"},
                      {"KIV_EMULATE_FAIL_OPEN", "EACCES,ENOENT@2"},
                      {"KIV_EMULATE_FAIL_MMAP", "ENOMEM@1"},
                      {"KIV_EMULATE_REQUEST_RESULT", "0xC008ED0E:5"},
                      {"KIV_EMULATE_ICU_ANSWER", "0x40780000"},
                      {"KIV_EMULATE_AUTOLOADER_DELAY_US", "never"},
                      {"KIV_EMULATE_STALL_AFTER_BATCH", "2"},
                      {"KIV_EMULATE_STALL_AT_SENTINEL", "1"},
                      {"KIV_EMULATE_STALL_AT_FINAL_MARK", "1"},
                      {"KIV_EMULATE_ACKNOWLEDGE_WITHOUT_READING", "1"},
                      {"KIV_EMULATE_AUDIT", "/tmp/audit"},
                      {"KIV_EMULATE_HOLD_RECORD", "/tmp/holds"}});
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->devices[0].path, "/dev/kiv3");
  // Items are separated by commas. The errno may be a name or a number, and @3 picks one
  // occurrence; without it the occurrence is empty. The request code is kept as written, 0xED22
  // not widened to the long form.
  EXPECT_EQ(config->devices[0].failures,
            (std::vector<std::pair<unsigned long, Fault>>{{0xC008ED0A, {EIO, std::nullopt}},
                                                          {0xED22, {12, 3}}}));
  EXPECT_EQ(config->devices[0].open_failures,
            (std::vector<Fault>{{EACCES, std::nullopt}, {ENOENT, 2}}));
  EXPECT_EQ(config->devices[0].mmap_failures, (std::vector<Fault>{{ENOMEM, 1}}));
  EXPECT_EQ(config->devices[0].results,
            (std::vector<std::pair<unsigned long, int>>{{0xC008ED0E, 5}}));
  EXPECT_EQ(config->devices[0].icu_answer, 0x40780000u);
  // An empty optional is how "never" is kept, which differs from leaving the variable out: that
  // gives 200 microseconds.
  EXPECT_FALSE(config->devices[0].options.autoloader_delay);
  EXPECT_EQ(config->devices[0].options.stall_after_batch, 2u);
  EXPECT_TRUE(config->devices[0].options.stall_at_sentinel);
  EXPECT_TRUE(config->devices[0].options.stall_at_final_mark);
  EXPECT_TRUE(config->devices[0].options.acknowledge_without_reading);
  EXPECT_EQ(config->audit_path, "/tmp/audit");
  EXPECT_EQ(config->hold_record_path, "/tmp/holds");
  EXPECT_EQ(
      read({{"KIV_EMULATE_AUTOLOADER_DELAY_US", "1500"}})->devices[0].options.autoloader_delay,
      std::chrono::microseconds(1500));
}

TEST(PreloadConfig, ReadsTheDeviceProgramFaults) {
  auto config = read({{"KIV_EMULATE_STALL_AT_PHASE", "2:5"},
                      {"KIV_EMULATE_ANSWER_DELAY_US", "250"},
                      {"KIV_EMULATE_SKIP_OUTPUT_OF_CALL", "0x1"},
                      {"KIV_EMULATE_NO_PROGRAM", "1"},
                      {"KIV_EMULATE_SPIN", "1"}});
  ASSERT_TRUE(config) << config.error();
  ASSERT_TRUE(config->devices[0].options.stall_at_phase);
  // In "2:5" the call stands before the colon and the phase after it.
  EXPECT_EQ(config->devices[0].options.stall_at_phase->call, 2u);
  EXPECT_EQ(config->devices[0].options.stall_at_phase->phase, 5u);
  EXPECT_EQ(config->devices[0].options.answer_delay, std::chrono::microseconds(250));
  EXPECT_EQ(config->devices[0].options.skip_output_of_call, 1u);
  EXPECT_TRUE(config->devices[0].options.no_program);
  EXPECT_TRUE(config->devices[0].options.spin);
  EXPECT_FALSE(read({})->devices[0].options.spin);
  const std::pair<const char*, std::string> bad[] = {
      {"KIV_EMULATE_STALL_AT_PHASE", "2"},   {"KIV_EMULATE_STALL_AT_PHASE", "2:x"},
      {"KIV_EMULATE_ANSWER_DELAY_US", "-5"}, {"KIV_EMULATE_SKIP_OUTPUT_OF_CALL", "first"},
      {"KIV_EMULATE_NO_PROGRAM", "2"},       {"KIV_EMULATE_SPIN", "yes"},
  };
  for (const auto& [variable, value] : bad) {
    auto refused = read({{variable, value}});
    ASSERT_FALSE(refused) << variable << "=" << value;
    // Only the beginning is compared, the variable and the quoted value, so the explanation after
    // it can be reworded without touching this table.
    EXPECT_TRUE(refused.error().starts_with(std::string(variable) + ": \"" + value + "\""))
        << refused.error();
  }
}

TEST(PreloadConfig, BadValuesNameTheVariable) {
  // Messages are compared whole. In a list only the faulty item is named, as "0" out of
  // "ENOMEM,0", and one bad item refuses the variable although the other is good. Occurrences
  // count from 1, so @0 is refused; an unknown request code is printed back in lower-case hex;
  // 0x1FFFFFFFF needs 33 bits and does not fit the word.
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"KIV_EMULATE_FAIL_REQUEST", "0xC008ED0A"}},
       "KIV_EMULATE_FAIL_REQUEST: \"0xC008ED0A\" is not REQUEST:VALUE"},
      {{{"KIV_EMULATE_FAIL_REQUEST", "0xC008ED0A:ENOPE"}},
       "KIV_EMULATE_FAIL_REQUEST: \"0xC008ED0A:ENOPE\" is not REQUEST:VALUE"},
      {{{"KIV_EMULATE_FAIL_REQUEST", "0xC008ED0A:EIO@0"}},
       "KIV_EMULATE_FAIL_REQUEST: \"0xC008ED0A:EIO@0\" is not REQUEST:VALUE"},
      {{{"KIV_EMULATE_FAIL_REQUEST", "0xC008ED0A:EIO,0xC008ED99:EIO"}},
       "KIV_EMULATE_FAIL_REQUEST: 0xc008ed99 is not a request of the KIV driver"},
      {{{"KIV_EMULATE_REQUEST_RESULT", "12:x"}},
       "KIV_EMULATE_REQUEST_RESULT: \"12:x\" is not REQUEST:VALUE"},
      {{{"KIV_EMULATE_REQUEST_RESULT", "0x5401:1"}},
       "KIV_EMULATE_REQUEST_RESULT: 0x5401 is not a request of the KIV driver"},
      {{{"KIV_EMULATE_FAIL_OPEN", "EIO@two"}},
       "KIV_EMULATE_FAIL_OPEN: \"EIO@two\" is not ERRNO[@N]"},
      {{{"KIV_EMULATE_FAIL_MMAP", "ENOMEM,0"}}, "KIV_EMULATE_FAIL_MMAP: \"0\" is not ERRNO[@N]"},
      {{{"KIV_EMULATE_ICU_ANSWER", "0x1FFFFFFFF"}},
       "KIV_EMULATE_ICU_ANSWER: \"0x1FFFFFFFF\" is not a 32-bit word"},
      {{{"KIV_EMULATE_AUTOLOADER_DELAY_US", "-1"}},
       "KIV_EMULATE_AUTOLOADER_DELAY_US: \"-1\" is not microseconds or \"never\""},
      {{{"KIV_EMULATE_STALL_AFTER_BATCH", ""}},
       "KIV_EMULATE_STALL_AFTER_BATCH: \"\" is not a batch"},
      {{{"KIV_EMULATE_STALL_AT_SENTINEL", "yes"}},
       "KIV_EMULATE_STALL_AT_SENTINEL: \"yes\" is neither 0 nor 1"},
      {{{"KIV_EMULATE_DEVICE", ""}}, "KIV_EMULATE_DEVICE: \"\" is not a path"},
  };
  for (const auto& [env, message] : cases) {
    auto config = read(env);
    ASSERT_FALSE(config) << message;
    EXPECT_EQ(config.error(), message);
  }
}

// Several devices: the nodes of a folder, each with the values that name it (@deviceK) and those
// that name none.
TEST(PreloadConfig, ValuesApplyToTheDeviceTheyNameOrToEvery) {
  // With KIV_EMULATE_DEVICES set, the paths are the folder followed by /kiv and the device's
  // number, and KIV_EMULATE_DEVICE does not change them. In EIO@2@device0 the last suffix picks
  // the device and @2 remains the occurrence.
  auto config = read({{"KIV_EMULATE_DEVICES", "3"},
                      {"KIV_EMULATE_DEVICE_DIR", "/run/x"},
                      {"KIV_EMULATE_DEVICE", "/dev/ignored"},
                      {"KIV_EMULATE_STALL_AT_PHASE", "0:1@device1,2:0@device2"},
                      {"KIV_EMULATE_FAIL_OPEN", "EIO@2@device0,EACCES"},
                      {"KIV_EMULATE_NO_PROGRAM", "1@device2"},
                      {"KIV_EMULATE_ANSWER_DELAY_US", "7"}});
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->devices.size(), 3u);
  EXPECT_TRUE(config->numbered);
  EXPECT_EQ(config->devices[0].path, "/run/x/kiv0");
  EXPECT_EQ(config->devices[2].path, "/run/x/kiv2");
  EXPECT_FALSE(config->devices[0].options.stall_at_phase);
  ASSERT_TRUE(config->devices[1].options.stall_at_phase);
  EXPECT_EQ(config->devices[1].options.stall_at_phase->phase, 1u);
  ASSERT_TRUE(config->devices[2].options.stall_at_phase);
  EXPECT_EQ(config->devices[2].options.stall_at_phase->call, 2u);
  // The value that names no device comes first, although EACCES was written after EIO. This
  // setting gathers both kinds, unlike the phase setting below, which takes one value for a
  // device.
  EXPECT_EQ(config->devices[0].open_failures,
            (std::vector<Fault>{{EACCES, std::nullopt}, {EIO, 2}}));
  EXPECT_EQ(config->devices[1].open_failures, (std::vector<Fault>{{EACCES, std::nullopt}}));
  EXPECT_FALSE(config->devices[1].options.no_program);
  EXPECT_TRUE(config->devices[2].options.no_program);
  for (const DeviceConfig& device : config->devices) {
    EXPECT_EQ(device.options.answer_delay, std::chrono::microseconds(7));
  }

  // Devices are numbered from 0, so device1 does not exist when there is one. A value without a
  // suffix reaches device 0 as well, which makes 0:1@device0,1:1 two values for it. The number
  // after @device takes no leading zero.
  const std::pair<std::map<std::string, std::string>, std::string> refused[] = {
      {{{"KIV_EMULATE_STALL_AT_PHASE", "0:1@device1"}},
       "KIV_EMULATE_STALL_AT_PHASE: \"0:1@device1\" names device 1, and there is 1"},
      {{{"KIV_EMULATE_DEVICES", "2"},
        {"KIV_EMULATE_DEVICE_DIR", "/d"},
        {"KIV_EMULATE_STALL_AT_PHASE", "0:1@device0,1:1"}},
       "KIV_EMULATE_STALL_AT_PHASE: given more than once for device 0"},
      {{{"KIV_EMULATE_FAIL_OPEN", "EIO@device01"}},
       "KIV_EMULATE_FAIL_OPEN: \"EIO@device01\" is not VALUE@deviceK"},
      {{{"KIV_EMULATE_DEVICES", "0"}, {"KIV_EMULATE_DEVICE_DIR", "/d"}},
       "KIV_EMULATE_DEVICES: \"0\" is not a number of devices from 1 to 64"},
      {{{"KIV_EMULATE_DEVICES", "2"}}, "KIV_EMULATE_DEVICES is set without KIV_EMULATE_DEVICE_DIR"},
  };
  for (const auto& [env, message] : refused) {
    const auto refusal = read(env);
    ASSERT_FALSE(refusal) << message;
    EXPECT_EQ(refusal.error(), message);
  }
}

// The table `kiv emulate` builds its options from: each option's variable is read, a flag's value
// is taken, and text that fits no option is refused naming the variable.
TEST(PreloadConfig, EveryDeviceOptionReadsItsVariable) {
  for (const DeviceOption& option : device_options()) {
    SCOPED_TRACE(option.name);
    // Only flags are tried with a good value, which the table supplies; for the other forms this
    // loop shows refusal alone.
    if (option.form == OptionForm::flag) {
      EXPECT_TRUE(read({{option.variable, option.flag_value}}));
    }
    // No option in the table may accept "?": one that takes free text would fail here, and the
    // ASSERT would end the test before the options after it.
    const auto refused = read({{option.variable, "?"}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(std::string(option.variable) + ": "))
        << refused.error();
  }
}

}  // namespace
}  // namespace kiv::emulator
