// The profile messages against bytes captured from the classes that held them before their
// schema was compiled: profiles written by older programs must read and write the same bytes.
#include <cstdint>
#include <string>

#include "core/strings/escaping.h"
#include "testing/files.h"
#include "testing/test.h"
#include "vurevured/profiles/proto/profile.msg.h"

namespace {

using vurevured::profiles::Profile;

// Every field set, zeros among them (not written, having no presence), negative numbers, packed
// runs, an empty sample and a period type present with only zeros, and string-table entries
// that are not UTF-8.
Profile FilledProfile() {
  Profile p;
  auto* type = p.add_sample_type();
  type->set_type(1);
  type->set_unit(2);
  p.add_sample_type();
  auto* sample = p.add_sample();
  sample->add_location_id(1);
  sample->add_location_id(300);
  sample->add_location_id(0);
  sample->add_value(-5);
  sample->add_value(7);
  auto* label = sample->add_label();
  label->set_key(3);
  label->set_str(0);
  label->set_num(-1);
  label->set_num_unit(4);
  p.add_sample();
  auto* mapping = p.add_mapping();
  mapping->set_id(1);
  mapping->set_memory_start(0x400000);
  mapping->set_memory_limit(0x500000);
  mapping->set_file_offset(0x1000);
  mapping->set_filename(5);
  mapping->set_build_id(6);
  mapping->set_has_functions(true);
  mapping->set_has_filenames(false);
  mapping->set_has_line_numbers(true);
  mapping->set_has_inline_frames(true);
  auto* location = p.add_location();
  location->set_id(1);
  location->set_mapping_id(1);
  location->set_address(~uint64_t{0});
  auto* line = location->add_line();
  line->set_function_id(1);
  line->set_line(42);
  location->add_line();
  location->set_is_folded(true);
  auto* function = p.add_function();
  function->set_id(1);
  function->set_name(7);
  function->set_system_name(8);
  function->set_filename(9);
  function->set_start_line(-40);
  p.add_string_table("");
  p.add_string_table("samples");
  p.add_string_table(std::string("\xff\xfe not UTF-8", 12));
  p.add_string_table(std::string("Lx;\xc0\x80", 5));  // a JVM's modified UTF-8
  p.set_drop_frames(10);
  p.set_keep_frames(0);
  p.set_time_nanos(1700000000123456789);
  p.set_duration_nanos(-2);
  p.mutable_period_type();
  p.set_period(1000);
  p.add_comment(2);
  p.add_comment(-3);
  p.set_default_sample_type(1);
  return p;
}

// Captured from the hand-written classes (SerializeAsString of FilledProfile()).
const std::string kProfileBytes = testing::LiteralBytes(
    "\n\x04\x08\x01\x10\x02\n\x00\x12$\n\x04\x01\xac\x02\x00\x12\x0b\xfb\xff\xff\xff\xff\xff"
    "\xff\xff\xff\x01\x07\x1a\x0f\x08\x03\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01 \x04"
    "\x12\x00\x1a\x19\x08\x01\x10\x80\x80\x80\x02\x18\x80\x80\xc0\x02 \x80 (\x05\x30\x06\x38"
    "\x01H\x01P\x01\"\x19\x08\x01\x10\x01\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\"\x04"
    "\x08\x01\x10*\"\x00(\x01*\x13\x08\x01\x10\x07\x18\x08 \t(\xd8\xff\xff\xff\xff\xff\xff"
    "\xff\xff\x01\x32\x00\x32\x07samples2\x0c\xff\xfe not UTF-82\x05Lx;\xc0\x80\x38\nH\x95"
    "\x9a\x97\xec\xe3\x9f\xe7\xcb\x17P\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01Z\x00`\xe8\x07j"
    "\x0b\x02\xfd\xff\xff\xff\xff\xff\xff\xff\xff\x01p\x01");

TEST_CASE("Profiles write and read the bytes they always did") {
  const std::string written = FilledProfile().SerializeAsString();
  if (written != kProfileBytes) MESSAGE(core::CHexEscape(written));
  EXPECT(written == kProfileBytes);
  Profile parsed;
  REQUIRE(parsed.ParseFromString(kProfileBytes));
  EXPECT(parsed.SerializeAsString() == kProfileBytes);
  EXPECT_EQ(parsed.string_table(2), std::string("\xff\xfe not UTF-8", 12));
  EXPECT_EQ(parsed.sample(0).location_id(1), 300u);
  EXPECT_EQ(parsed.sample(0).value(0), -5);
  EXPECT_EQ(parsed.location(0).address(), ~uint64_t{0});
  EXPECT(parsed.has_period_type());
  EXPECT_EQ(parsed.comment(1), -3);
  // Unknown fields are kept and written after the known ones.
  const std::string unknown("\xa0\x1f\x01", 3);
  Profile with_unknown;
  REQUIRE(with_unknown.ParseFromString(kProfileBytes + unknown));
  EXPECT(with_unknown.SerializeAsString() == kProfileBytes + unknown);
}

TEST_CASE("Packed profile numbers also read one by one") {
  // Sample: location_id 5 and 6 written unpacked, value -1 unpacked, then a packed run.
  const std::string bytes("\x08\x05\x08\x06\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"
                          "\x0a\x01\x07", 18);
  vurevured::profiles::Sample sample;
  REQUIRE(sample.ParseFromString(bytes));
  REQUIRE_EQ(sample.location_id_size(), 3);
  EXPECT_EQ(sample.location_id(0), 5u);
  EXPECT_EQ(sample.location_id(2), 7u);
  REQUIRE_EQ(sample.value_size(), 1);
  EXPECT_EQ(sample.value(0), -1);
  EXPECT(sample.SerializeAsString() ==
         std::string("\x0a\x03\x05\x06\x07\x12\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 17));
}

}  // namespace
