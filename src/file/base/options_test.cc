/*
 * Checks the preset option objects and what unset options read as, mostly by comparing serialized
 * bytes. Comparing a whole message this way also shows a field that was set unexpectedly, which
 * reading single fields would miss. The later cases cover credential tokens, a round trip through
 * the wire format, and two threads asking for the defaults at once.
 */
#include "file/base/options.h"

#include <string>
#include <thread>

#include "file/base/file_open_options.h"
#include "testing/test.h"

namespace {

TEST_CASE("Presets: empty defaults, machine flush, stat masks") {
  EXPECT(file::Defaults().SerializeAsString() == file::Options().SerializeAsString());
  const file::Options& machine = file::FromMachine();
  EXPECT(machine.has_flush());
  EXPECT_EQ(machine.flush().flush_type(), tech::file::FlushOptions::FROM_MACHINE);
  // Built by hand with the flush type alone, so equal bytes show that the preset sets nothing
  // else.
  file::Options only_flush;
  only_flush.mutable_flush()->set_flush_type(tech::file::FlushOptions::FROM_MACHINE);
  EXPECT(machine.SerializeAsString() == only_flush.SerializeAsString());
  EXPECT(&file::FromMachine() == &machine);

  const file::Options mask = file::StatMask(tech::file::STAT_LENGTH);
  EXPECT_EQ(mask.stat().statmask(), 2u);
  file::Options only_mask;
  only_mask.mutable_stat()->set_statmask(2);
  EXPECT(mask.SerializeAsString() == only_mask.SerializeAsString());
  // Absent sub-options read as their defaults.
  EXPECT_EQ(file::Defaults().stat().statmask(), ~uint64_t{0});
  EXPECT(file::Defaults().open_file().verify_authorship());
  EXPECT_EQ(file::Defaults().snapshot().dir_mask(), 146);
}

TEST_CASE("FileOpenOptions start with nothing given") {
  const FileOpenOptions options;
  EXPECT_EQ(options.permissions, 0x7fffffffu);
  EXPECT(options.attributes == Attr_t::DEFAULT);
  EXPECT(options.operation == nullptr);
  EXPECT_EQ(options.access_pattern, tech::file::ACCESS_NONE);
  EXPECT_EQ(options.cache_policy, tech::file::CACHED);
  EXPECT(options.group.empty());
}

TEST_CASE("Options carry credential tokens and an authority's unknown fields by content") {
  file::Options a;
  file::Options b;
  a.mutable_credential_token()->add_signature_and_message("sig");
  EXPECT_FALSE(a.SerializeAsString() == b.SerializeAsString());
  // The same token in a separate message must give the same bytes: content counts, not object
  // identity.
  b.mutable_credential_token()->add_signature_and_message("sig");
  EXPECT(a.SerializeAsString() == b.SerializeAsString());
  b.mutable_credential_token()->set_one_hop_message("x");
  EXPECT_FALSE(a.SerializeAsString() == b.SerializeAsString());
  // Through the wire format, with an authority whose fields stay unknown.
  b.mutable_rpc_authority()->ParseFromString(std::string("\x08\x01", 2));
  b.mutable_stat()->set_statmask(tech::file::STAT_MODE);
  b.mutable_copy()->mutable_source_open_file()->set_cache_policy(tech::file::UNCACHED);
  file::Options parsed;
  REQUIRE(parsed.ParseFromString(b.SerializeAsString()));
  EXPECT(parsed.SerializeAsString() == b.SerializeAsString());
  // The nested message must keep both bytes unchanged although it knows no field for them.
  EXPECT_EQ(parsed.rpc_authority().unknown_fields(), std::string("\x08\x01", 2));
}

TEST_CASE("Defaults from two threads at once is one object") {
  const file::Options* seen[2] = {nullptr, nullptr};
  // Each thread writes its own slot, and both are joined before the slots are read, so the test
  // itself has no data race.
  std::thread first([&] { seen[0] = &file::Defaults(); });
  std::thread second([&] { seen[1] = &file::Defaults(); });
  first.join();
  second.join();
  EXPECT(seen[0] == seen[1]);
  EXPECT(seen[0] == &file::Defaults());
}

}  // namespace
