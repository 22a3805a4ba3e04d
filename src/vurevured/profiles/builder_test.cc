/*
 * Tests the builder from three sides: consistency checks on a hand-made profile, interning and
 * address resolution on profiles made through a Builder, and the compressed output. The check
 * cases each start from a fresh ValidProfile, apply one edit and compare both the verdict and the
 * logged text. The cases rely on that profile's exact string indices and ids, so a change to it
 * has to be carried into the edits and the expected messages.
 */
#include "vurevured/profiles/builder.h"

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "vurevured/profiles/testing/gunzip.h"

namespace vurevured {
namespace profiles {
namespace {

// A profile that passes every check: two sample types, one sample over one location of one
// function in one mapping, and a string label.
Profile ValidProfile() {
  Profile p;
  // Indices 0 to 7 in this order, so the table size is 8. The numbers below point into it: types 1
  // and 3 are "count" and "bytes", function name 5 is "f", and the label is 6 and 7, "k" and "v".
  for (const char* s : {"", "count", "n", "bytes", "b", "f", "k", "v"}) p.add_string_table(s);
  for (int64_t type : {1, 3}) p.add_sample_type()->set_type(type);
  p.set_default_sample_type(3);
  Mapping* m = p.add_mapping();
  m->set_id(1);
  m->set_memory_start(0x1000);
  m->set_memory_limit(0x2000);
  Function* f = p.add_function();
  f->set_id(1);
  f->set_name(5);
  Location* l = p.add_location();
  l->set_id(1);
  l->set_mapping_id(1);
  l->add_line()->set_function_id(1);
  Sample* s = p.add_sample();
  s->add_location_id(1);
  // Two values, one for each of the two sample types.
  s->add_value(1);
  s->add_value(2);
  Label* label = s->add_label();
  label->set_key(6);
  label->set_str(7);
  return p;
}

// The numbers in the case names follow the order of the checks in CheckValid. The expected text
// pins the order too, because a profile with two violations must report the earlier one.
TEST_CASE("CheckValid reports the first violation, in the order of the checks") {
  struct Case {
    std::string what;
    std::function<void(Profile*)> edit;
    std::string log;  // empty: valid
  } cases[] = {
      {"the valid profile", [](Profile*) {}, ""},
      {"ids 0 are never duplicates; line function 0 and mapping 0 pass",
       [](Profile* p) {
         // New messages have id 0, so each pair added here shares an id without counting as a
         // duplicate. The lines and locations likewise refer to function 0 and mapping 0.
         p->add_mapping();
         p->add_mapping();
         p->add_function();
         p->add_function();
         Location* l = p->add_location();
         l->add_line();
         Location* l2 = p->add_location();
         l2->add_line();
       },
       ""},
      {"numeric label",
       [](Profile* p) {
         // The string index has to go back to 0 first, since a label with both fields set is
         // rejected.
         Label* l = p->mutable_sample(0)->mutable_label(0);
         l->set_str(0);
         l->set_num(5);
       },
       ""},
      {"1 duplicate mapping", [](Profile* p) { p->add_mapping()->set_id(1); },
       "E Duplicate mapping id: 1"},
      {"2 duplicate function", [](Profile* p) { p->add_function()->set_id(1); },
       "E Duplicate function id: 1"},
      {"3 duplicate location", [](Profile* p) { p->add_location()->set_id(1); },
       "E Duplicate location id: 1"},
      {"4 missing mapping, reported before a later duplicate location",
       [](Profile* p) {
         // Both violations are found in the same loop over the locations. Location 1 comes first,
         // so its missing mapping is logged before the loop reaches the second location with id 1.
         p->mutable_location(0)->set_mapping_id(9);
         p->add_location()->set_id(1);
       },
       "E Missing mapping 9 from location 1"},
      {"5 missing function",
       [](Profile* p) { p->mutable_location(0)->add_line()->set_function_id(4); },
       "E Missing function 4"},
      {"6 no sample type", [](Profile* p) { p->clear_sample_type(); },
       "E No sample type specified"},
      {"7 default 0", [](Profile* p) { p->set_default_sample_type(0); },
       "E No default sample type specified"},
      {"7 default equal to the string-table size",
       [](Profile* p) { p->set_default_sample_type(8); }, "E No default sample type specified"},
      {"7 default compared as 32 bits",
       [](Profile* p) { p->set_default_sample_type((int64_t{1} << 32) + 3); }, ""},
      {"8 duplicate sample type", [](Profile* p) { p->add_sample_type()->set_type(1); },
       "E Duplicate sample_type specified"},
      {"9 default not among the types", [](Profile* p) { p->set_default_sample_type(2); },
       "E Default sample type not found"},
      {"10 value count", [](Profile* p) { p->mutable_sample(0)->mutable_value()->RemoveLast(); },
       "E Found sample with 1 values, expecting 2"},
      {"11 location 0", [](Profile* p) { p->mutable_sample(0)->add_location_id(0); },
       "E Sample referencing location_id=0"},
      {"12 missing location, printed unsigned",
       [](Profile* p) { p->mutable_sample(0)->add_location_id(~uint64_t{0}); },
       "E Missing location 18446744073709551615"},
      {"13 str and num", [](Profile* p) { p->mutable_sample(0)->mutable_label(0)->set_num(1); },
       "E One of str/num must be unset, got 7,1"},
  };
  // The profile is rebuilt for each case, so no edit carries over into the next.
  for (const Case& c : cases) {
    CAPTURE(c.what);
    Profile p = ValidProfile();
    c.edit(&p);
    testing::LogRecords records({"builder.cc"});
    EXPECT_EQ(Builder::CheckValid(p), c.log.empty());
    const std::vector<std::string> logged = records.Take();
    // Compares the whole list, so a second message after the first violation would fail the case,
    // as would any message for a valid profile.
    EXPECT_EQ(logged, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

TEST_CASE("Strings and functions are interned once, from index 1 on") {
  Builder b;
  EXPECT_EQ(b.StringId(nullptr), 0);
  EXPECT_EQ(b.StringId(""), 0);
  // Null and "" added nothing: the one entry is the empty string from the constructor.
  EXPECT_EQ(b.profile()->string_table_size(), 1);
  EXPECT_EQ(b.StringId("a"), 1);
  EXPECT_EQ(b.StringId("b"), 2);
  EXPECT_EQ(b.StringId("a"), 1);
  const auto& strings = b.profile()->string_table();
  EXPECT_EQ(std::vector<std::string>(strings.begin(), strings.end()),
            (std::vector<std::string>{"", "a", "b"}));

  // The first two calls differ in the start line alone and still make two functions. The third
  // repeats the first and gets its id back.
  EXPECT_EQ(b.FunctionId("f", "sys", "file", 3), 1);
  EXPECT_EQ(b.FunctionId("f", "sys", "file", 4), 2);
  EXPECT_EQ(b.FunctionId("f", "sys", "file", 3), 1);
  // "a" was interned above as 1 and is reused as a function name, while null and "" both become
  // index 0. The result is a third function.
  EXPECT_EQ(b.FunctionId("a", nullptr, "", 3), 3);
  REQUIRE_EQ(b.profile()->function_size(), 3);
  // Index 1 is the second function, whose id is 2 because ids start at 1.
  const Function& f = b.profile()->function(1);
  EXPECT_EQ(f.id(), 2u);
  EXPECT_EQ(b.profile()->string_table(f.name()), "f");
  EXPECT_EQ(b.profile()->string_table(f.system_name()), "sys");
  EXPECT_EQ(b.profile()->string_table(f.filename()), "file");
  EXPECT_EQ(f.start_line(), 4);
  EXPECT_EQ(b.profile()->function(2).system_name(), 0);

  testing::LogRecords records({"builder.cc"});
  // No sample type was added, and there are no locations or mappings to trip an earlier check, so
  // this is the message that must appear.
  EXPECT_FALSE(b.Finalize());
  EXPECT_EQ(records.Take(), std::vector<std::string>{"E No sample type specified"});
  EXPECT(b.ReleaseProfile() != nullptr);
  EXPECT(b.profile() == nullptr);
}

TEST_CASE("Finalize turns addresses into locations and gives locations their mappings") {
  Builder b;
  Profile* p = b.profile();
  p->add_sample_type()->set_type(b.StringId("count"));
  p->set_default_sample_type(1);
  // 4096 is 0x1000 and 8192 is 0x2000. The first address occurs in both samples, to show that they
  // share one location.
  for (std::vector<uint64_t> addresses : {std::vector<uint64_t>{4096, 8192}, {4096}}) {
    Sample* s = p->add_sample();
    for (uint64_t address : addresses) s->add_location_id(address);
    s->add_value(1);
  }
  // (start, limit): the second and third share a start, so the third one counts.
  const uint64_t mappings[][2] = {{0x1000, 0x1800}, {0x3000, 0x3800}, {0x3000, 0x4000}};
  for (const auto& range : mappings) {
    Mapping* m = p->add_mapping();
    // Gives ids 1, 2 and 3 in the order of the ranges above.
    m->set_id(p->mapping_size());
    m->set_memory_start(range[0]);
    m->set_memory_limit(range[1]);
  }
  REQUIRE(b.Finalize());
  const auto& first = p->sample(0).location_id();
  // The addresses have been replaced in place by ids in order of first use: 4096 became 1 and 8192
  // became 2, and the second sample gets 1 again.
  EXPECT_EQ(std::vector<uint64_t>(first.begin(), first.end()), (std::vector<uint64_t>{1, 2}));
  const auto& second = p->sample(1).location_id();
  EXPECT_EQ(std::vector<uint64_t>(second.begin(), second.end()), (std::vector<uint64_t>{1}));
  REQUIRE_EQ(p->location_size(), 2);
  EXPECT_EQ(p->location(0).address(), 4096u);
  EXPECT_EQ(p->location(1).address(), 8192u);
  EXPECT_EQ(p->location(0).mapping_id(), 1u);
  // 0x2000 is above the first limit, 0x1800, and below the next start, 0x3000. A location in such
  // a gap keeps mapping 0, and Finalize still succeeds.
  EXPECT_EQ(p->location(1).mapping_id(), 0u);  // past the first mapping's limit

  // With locations present, sample ids stay; only locations without a mapping get one.
  struct Case {
    uint64_t address;
    uint64_t mapping_id_before;
    uint64_t mapping_id_after;
  } cases[] = {
      {0x1800, 0, 1},  // the limit itself still matches
      {0x0fff, 0, 0},  // below every start
      {0, 0, 0},       // no address
      {0x3900, 0, 3},  // the later of two mappings with one start
      {0x1200, 2, 2},  // already named
  };
  p->clear_location();
  for (const Case& c : cases) {
    Location* l = p->add_location();
    // Ids run from 3 to 7 and so differ from the positions, while the mappings found depend on the
    // addresses alone.
    l->set_id(p->location_size() + 2);
    l->set_address(c.address);
    l->set_mapping_id(c.mapping_id_before);
  }
  // The samples still refer to locations 1 and 2, which were just cleared.
  p->clear_sample();
  b.Finalize();
  for (size_t i = 0; i < std::size(cases); ++i) {
    CAPTURE(cases[i].address);
    EXPECT_EQ(p->location(static_cast<int>(i)).mapping_id(), cases[i].mapping_id_after);
  }
}

TEST_CASE("The current mappings cover this program's code") {
  Builder b;
  b.AddCurrentMappings();
  Profile* p = b.profile();
  REQUIRE_GT(p->mapping_size(), 0);
  // Ids are positions plus one, without gaps for images that were passed over.
  for (int i = 0; i < p->mapping_size(); ++i) {
    EXPECT_EQ(p->mapping(i).id(), static_cast<uint64_t>(i + 1));
    EXPECT_LT(p->mapping(i).memory_start(), p->mapping(i).memory_limit());
    EXPECT_FALSE(p->mapping(i).has_functions());
  }
  // The executable comes first, with its build id.
  const uint64_t code = reinterpret_cast<uintptr_t>(&Builder::CheckValid);
  // The address must lie in the half-open range from start to limit of the first mapping.
  EXPECT_LE(p->mapping(0).memory_start(), code);
  EXPECT_GT(p->mapping(0).memory_limit(), code);
  EXPECT_NE(p->mapping(0).build_id(), 0);
  // Shared libraries are named by their paths.
  bool libc = false;
  // The filename is an index into the string table, so it is looked up there. The search is for a
  // part of the path because the directory differs between systems.
  for (const Mapping& m : p->mapping()) {
    libc |= p->string_table(m.filename()).find("/libc.so") != std::string::npos;
  }
  EXPECT(libc);
}

using vurevured::profiles_testing::Gunzip;

TEST_CASE("Marshal writes the serialised profile gzip-compressed") {
  Profile p = ValidProfile();
  // Adds enough strings to give the compressor a payload far larger than the small profile alone.
  for (int i = 0; i < 2000; ++i) p.add_string_table("name " + std::to_string(i));
  // Old contents show that Marshal clears the output: if they stayed, the two-byte check below
  // would see "ol".
  std::string out = "old";
  REQUIRE(Builder::Marshal(p, &out));
  REQUIRE_GT(out.size(), 2u);
  // The two bytes that open every gzip stream.
  EXPECT_EQ(out.substr(0, 2), "\x1f\x8b");
  const std::string plain = Gunzip(out);
  // Unpacking must give exactly the plain serialisation, so compression is the one thing Marshal
  // adds.
  EXPECT_EQ(plain, p.SerializeAsString());
  Profile parsed;
  REQUIRE(parsed.ParseFromString(plain));
  // Parsing the bytes and serialising again must reproduce them, which shows that the stream is a
  // complete profile.
  EXPECT(parsed.SerializeAsString() == p.SerializeAsString());
}

}  // namespace
}  // namespace profiles
}  // namespace vurevured
