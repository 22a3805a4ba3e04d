// The compiled-code monitor's query records against bytes captured from the classes that held
// them before their schema was compiled: readers of older dumps must see the same bytes.
#include <cstdint>
#include <string>

#include "core/strings/escaping.h"
#include "testing/files.h"
#include "testing/test.h"
#include "vurevured/java/agent/codez.msg.h"

namespace {

using vurevured_java_agent::CodezMethodQueryResults;

// Names in a JVM's modified UTF-8 (not UTF-8), machine code with every byte value, zeros that
// are not written and negative addresses.
CodezMethodQueryResults FilledResults() {
  CodezMethodQueryResults r;
  r.set_method_name(std::string("Lx;.m\xc0\x80", 7));
  r.set_lp64(true);
  auto* method = r.add_methods();
  method->set_signature("(I)V");
  method->set_base_address(0x7f0012340000);
  std::string code;
  for (int i = 0; i < 256; ++i) code.push_back(static_cast<char>(i));
  method->set_machine_code(code);
  auto* location = method->add_location_list();
  location->set_memory_address(0x7f0012340010);
  location->set_method_location(-1);
  method->add_location_list()->set_memory_address(0);
  auto* empty = r.add_methods();
  empty->set_signature("");
  empty->set_base_address(-8);
  return r;
}

// Captured from the hand-written classes (SerializeAsString of FilledResults()).
const std::string kResultsBytes = testing::LiteralBytes(
    "\n\x07Lx;.m\xc0\x80\x10\x01\x1a\xa8\x02\n\x04(I)V\x10\x80\x80\xd0\x91\x81\xe0\x1f\x1a"
    "\x80\x02\x00\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r\x0e\x0f\x10\x11\x12\x13\x14"
    "\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f !\"#$%&\'()*+,-./0123456789:;<=>?@ABCDEFGHI"
    "JKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\x7f\x80\x81\x82\x83\x84\x85\x86"
    "\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8f\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9a\x9b\x9c"
    "\x9d\x9e\x9f\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xab\xac\xad\xae\xaf\xb0\xb1\xb2"
    "\xb3\xb4\xb5\xb6\xb7\xb8\xb9\xba\xbb\xbc\xbd\xbe\xbf\xc0\xc1\xc2\xc3\xc4\xc5\xc6\xc7\xc8"
    "\xc9\xca\xcb\xcc\xcd\xce\xcf\xd0\xd1\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9\xda\xdb\xdc\xdd\xde"
    "\xdf\xe0\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xeb\xec\xed\xee\xef\xf0\xf1\xf2\xf3\xf4"
    "\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff\"\x13\x08\x90\x80\xd0\x91\x81\xe0\x1f\x10"
    "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\"\x00\x1a\x0b\x10\xf8\xff\xff\xff\xff\xff\xff"
    "\xff\xff\x01");

TEST_CASE("Compiled-code query records write and read the bytes they always did") {
  const std::string written = FilledResults().SerializeAsString();
  if (written != kResultsBytes) MESSAGE(core::CHexEscape(written));
  EXPECT(written == kResultsBytes);
  CodezMethodQueryResults parsed;
  REQUIRE(parsed.ParseFromString(kResultsBytes));
  EXPECT(parsed.SerializeAsString() == kResultsBytes);
  EXPECT_EQ(parsed.method_name(), std::string("Lx;.m\xc0\x80", 7));
  REQUIRE_EQ(parsed.methods_size(), 2);
  EXPECT_EQ(parsed.methods(0).machine_code().size(), 256u);
  EXPECT_EQ(parsed.methods(0).location_list(0).method_location(), -1);
  EXPECT_EQ(parsed.methods(1).base_address(), -8);
  const std::string unknown("\xa0\x1f\x01", 3);
  CodezMethodQueryResults with_unknown;
  REQUIRE(with_unknown.ParseFromString(kResultsBytes + unknown));
  EXPECT(with_unknown.SerializeAsString() == kResultsBytes + unknown);
}

}  // namespace
