/*
 * Tests the public tag calls, the tagging2 functions below them and the trace annotations that
 * replacements record. Tests that need an enabled library hold a ScopedEnableForTesting, and
 * handles are built through ReplaceTag as a caller would build them. Annotations are observed
 * through a tracer that notes the size of each printed message, while log records are caught by a
 * sink. The scoped helpers change process or thread state and put it back or reset it in their
 * destructors.
 */
#include "stats/norvik/tags.h"

#include <string>
#include <utility>
#include <vector>

#include "core/log/internal/log_sink_set.h"
#include "core/log/log_sink.h"
#include "stats/norvik/common/enable_for_testing.h"
#include "stats/norvik/internal/ostrel_proto_annotations.h"
#include "stats/norvik/tagging2/tagging.h"
#include "testing/test.h"
#include "thread/context.h"
#include "thread/trace_filter_slot.h"

namespace {

using stats_norvik::common::ScopedEnableForTesting;
using stats_norvik::tagging2::ReplaceEntry;
using stats_norvik::tagging2::TagEntry;
namespace annotations = stats_norvik::internal::ostrel_proto_annotations;

using Requests = std::vector<std::pair<std::string_view, std::string*>>;

// Taking vectors lets the tests pass braced lists; they live until the call returns, which is as
// long as the spans made from them are used.
NorvikHandle TagsReplace(const NorvikHandle& handle, std::vector<std::string_view> keys,
                     std::vector<std::string_view> values) {
  return stats_norvik::ReplaceTag(handle, keys, values);
}

// A handle to a chain whose oldest entry holds 60 tags of 50 bytes (the big root makes a squash
// of the small entries put on it rare).
NorvikHandle BigRoot() {
  std::vector<std::string> keys;
  for (int i = 0; i < 60; ++i) keys.push_back("root" + std::to_string(i));
  // The views point into the strings of `keys`, which must therefore not grow or go away before
  // the call below.
  std::vector<std::string_view> key_views(keys.begin(), keys.end());
  const std::string value(50, 'r');
  std::vector<std::string_view> values(keys.size(), value);
  return TagsReplace(NorvikHandle(), key_views, values);
}

// ReplaceTag of one key on `handle`, retried until the result is a ReplaceEntry on top of
// `handle` rather than a squashed chain (a squash is a random draw).
NorvikHandle ReplaceUnsquashed(const NorvikHandle& handle, std::string_view key,
                               std::string_view value) {
  // The value must differ from the one `key` already has in `handle`. Otherwise ReplaceTag returns
  // a copy of the input, whose entry may itself be a ReplaceEntry and pass the cast without any
  // replacement having been made.
  for (int attempt = 0; attempt < 50; ++attempt) {
    NorvikHandle result = TagsReplace(handle, {key}, {value});
    if (dynamic_cast<ReplaceEntry*>(result.entry()) != nullptr) return result;
  }
  FAIL_TEST("every replacement was squashed");
  return NorvikHandle();
}

// The handle is made inside an inner scope where the library is enabled and used after that scope
// has ended, so the disabled answers cannot come from the handle being null.
TEST_CASE("The disabled library answers with its defaults") {
  NorvikHandle none;
  {
    ScopedEnableForTesting enabled;
    NorvikHandle made = TagsReplace(none, {"k"}, {"v"});
    REQUIRE_FALSE(made.is_null());
    none = made;
  }
  // `none` holds a real tag set now; the disabled library ignores it.
  EXPECT_FALSE(stats_norvik::IsValidHandle(none));
  EXPECT_FALSE(stats_norvik::IsValidHandle(NorvikHandle()));
  // A disabled ReplaceTag returns the null handle, not a copy of its input.
  EXPECT(TagsReplace(none, {"k"}, {"w"}).is_null());
  EXPECT_FALSE(stats_norvik::ContainsTag(none, "k", "v"));

  std::string originator = "o", caller = "c", method = "m", other = "x", unrequested = "u";
  const Requests requests = {
      {"originator", &originator}, {"caller", &caller}, {"method", &method}, {"k", &other}};
  // A disabled read walks an empty set, which still presents the originator, caller and method
  // with empty values. Those three outputs are therefore cleared, while the output for "k" keeps
  // its "x".
  stats_norvik::GetTagValues(none, requests);
  EXPECT_EQ(originator, "");
  EXPECT_EQ(caller, "");
  EXPECT_EQ(method, "");
  EXPECT_EQ(other, "x");
  EXPECT_EQ(unrequested, "u");
}

TEST_CASE("Enabled: reading tags one by one and all at once") {
  ScopedEnableForTesting enabled;
  NorvikHandle handle = TagsReplace(NorvikHandle(), {"caller", "k", "e"}, {"svc", "v", "x"});
  // The empty value removes "e", which the first replacement had set to "x"; "k" and "caller" have
  // to survive from the older tags.
  handle = TagsReplace(handle, {"j", "e"}, {"w", ""});
  EXPECT(stats_norvik::IsValidHandle(handle));
  EXPECT(stats_norvik::ContainsTag(handle, "k", "v"));
  EXPECT_FALSE(stats_norvik::ContainsTag(handle, "k", "w"));
  EXPECT_FALSE(stats_norvik::ContainsTag(handle, "missing", ""));
  EXPECT(stats_norvik::ContainsTag(handle, "caller", "svc"));
  // An empty value is never contained, also for a key removed by an empty value.
  EXPECT_FALSE(stats_norvik::ContainsTag(handle, "e", ""));

  struct Case {
    size_t requests;  // of the four below
    const char* k;
    const char* e;
    const char* missing;
  } cases[] = {
      // One by one: found values replace the outputs, missing ones leave them.
      {2, "v", "stale", "stale"},
      // All at once: the set's values, empty ones too; keys not in the set are left.
      {4, "v", "stale", "stale"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.requests);
    std::string k = "stale", e = "stale", missing = "stale", originator = "stale";
    Requests requests = {{"k", &k}, {"e", &e}, {"missing", &missing}, {"originator", &originator}};
    // Cutting the list to two requests leaves "k" and "e" and takes the one-by-one path; all four
    // take the single walk.
    requests.resize(c.requests);
    stats_norvik::GetTagValues(handle, requests);
    EXPECT_EQ(k, c.k);
    // Both paths leave this output alone for different reasons: the single lookup gives an empty
    // string, and the walk does not meet the removed key.
    EXPECT_EQ(e, c.e);
    EXPECT_EQ(missing, c.missing);
    // With all four, the originator is in every set: the caller, as the parser made it.
    EXPECT_EQ(originator, c.requests == 4 ? "svc" : "stale");
  }
}

// One default tag, zone=eu, for the scope of a test.
class ScopedZoneDefault : public stats_norvik::tagging::DefaultTags {
 public:
  // Remembers the defaults installed before, so that the destructor can put them back. Such
  // objects must end in the reverse order of their creation.
  ScopedZoneDefault() : saved_(*stats_norvik::tagging::g_defaults) {
    *stats_norvik::tagging::g_defaults = this;
  }
  ~ScopedZoneDefault() override { *stats_norvik::tagging::g_defaults = saved_; }
  // The hash is passed beside the key, and it has to be the hash of that same key, because lookups
  // compare hashes.
  void AppendTo(stats_norvik::tagging::FlattenedEntry* out) const override {
    out->Append(stats_norvik::util::PreHashedStringView("zone").hash(), "zone", "eu");
  }

 private:
  stats_norvik::tagging::DefaultTags* saved_;
};

// The first reads run before the library is enabled. That works because the tagging2 functions do
// not check the enable status; only the public calls do.
TEST_CASE("A null handle reads the default tags, and a set holds them once") {
  ScopedZoneDefault defaults;
  const stats_norvik::util::PreHashedStringView zone("zone");
  // With no entry to ask, the lookup goes straight to the flattened set of a null handle, which
  // holds just the defaults.
  EXPECT_EQ(stats_norvik::tagging2::GetTagValue(NorvikHandle(), zone), "eu");
  EXPECT_EQ(stats_norvik::tagging2::GetTagValue(NorvikHandle(),
                                                stats_norvik::util::PreHashedStringView("x")),
            "");
  ScopedEnableForTesting enabled;
  NorvikHandle handle = TagsReplace(NorvikHandle(), {"zone"}, {"us"});
  EXPECT_EQ(stats_norvik::tagging2::GetTagValue(handle, zone), "us");
  // The squashed set took the default in and replaced it; flattening does not add it again.
  EXPECT_EQ(stats_norvik::tagging2::GetUnsafeTagSet(handle).flattened().slot_count(), 1u);
}

// The expected walk has the originator and caller although neither was set, then "b". The pair "a"
// is gone because the second replacement gave it an empty value.
TEST_CASE("Enabled: the unsafe tag set walks OCM, the live pairs, then its end") {
  ScopedEnableForTesting enabled;
  NorvikHandle handle = TagsReplace(NorvikHandle(), {"method", "a", "b"}, {"M", "1", "2"});
  handle = TagsReplace(handle, {"a"}, {""});
  const stats_norvik::tagging::UnsafeTagSet set = stats_norvik::tagging2::GetUnsafeTagSet(handle);
  std::vector<std::string> walked;
  set.ForEach([&](const stats_norvik::tagging::UnsafeTagSet::Element& element) {
    walked.push_back(std::string(element.key.view()) + "=" + std::string(element.value));
  });
  EXPECT_EQ(walked, (std::vector<std::string>{"originator=", "caller=", "method=M", "b=2"}));
  EXPECT_FALSE(set.handle_was_null());
  // The set remembers that it came from a null handle, so a caller can tell that from a handle
  // whose set is merely empty.
  EXPECT(stats_norvik::tagging2::GetUnsafeTagSet(NorvikHandle()).handle_was_null());
}

TEST_CASE("Enabled: replacing a key with its current value returns the input handle") {
  ScopedEnableForTesting enabled;
  NorvikHandle root = BigRoot();
  NorvikHandle first = ReplaceUnsquashed(root, "k", "1");
  NorvikHandle same = TagsReplace(first, {"k"}, {"1"});
  // Comparing entry pointers, not values, shows that no new entry was made.
  EXPECT_EQ(same.entry(), first.entry());
  // A second value for the same key supersedes the first entry instead of stacking on it.
  NorvikHandle second = ReplaceUnsquashed(first, "k", "2");
  // The parent of the k=2 entry is the root and not the k=1 entry, so repeated changes of one key
  // do not lengthen the chain.
  EXPECT_EQ(second.entry()->parent(), root.entry());
  const stats_norvik::util::PreHashedStringView key("k");
  EXPECT_EQ(stats_norvik::tagging2::GetTagValue(second, key), "2");
}

class TagsRecordCapture : public core::LogSink {
 public:
  // Registered for exactly the life of the object, so only records logged after its creation are
  // captured.
  TagsRecordCapture() { core::log_internal::AddLogSink(this); }
  ~TagsRecordCapture() override { core::log_internal::RemoveLogSink(this); }
  void Send(const core::LogEntry& entry) override {
    // Keeps each record as "file:line message", which lets a test look for the source position and
    // the text separately.
    records.push_back(std::string(entry.source_filename()) + ":" +
                      std::to_string(entry.source_line()) + " " +
                      std::string(entry.text_message()));
  }
  std::vector<std::string> records;
};

TEST_CASE("Enabled: mismatched key and value counts change nothing and report the check") {
  ScopedEnableForTesting enabled;
  NorvikHandle handle = TagsReplace(NorvikHandle(), {"k"}, {"v"});
  TagsRecordCapture capture;
  // Two keys against one value: the tagging2 call reports the check and returns null, which
  // ReplaceTag turns into a copy of its input.
  NorvikHandle result = TagsReplace(handle, {"a", "b"}, {"1"});
  EXPECT_EQ(result.entry(), handle.entry());
  REQUIRE_EQ(capture.records.size(), 1u);
  // The report carries the fixed file name and line number given in tagging.cc, not the position
  // of the call in that file.
  EXPECT(capture.records[0].find("stats/norvik/tagging2/tagging:558") != std::string::npos);
  EXPECT(capture.records[0].find("keys.size() == values.size()") != std::string::npos);
}

TEST_CASE("About one trace id in ten is traced, always the same ones") {
  constexpr int kIds = 200000;
  int traced = 0;
  for (uint64_t id = 1; id <= kIds; ++id) traced += annotations::ShouldTrace(id) ? 1 : 0;
  // For 200000 ids the expected count is 20000, and the bounds allow five percent either way: more
  // than 19000 and fewer than 21000.
  EXPECT(traced > kIds / 10 * 95 / 100);
  EXPECT(traced < kIds / 10 * 105 / 100);
  for (uint64_t id = 1; id <= 1000; ++id) {
    // The decision depends on the id, not on a fresh random draw, so asking twice must give the
    // same answer.
    EXPECT_EQ(annotations::ShouldTrace(id), annotations::ShouldTrace(id));
  }
  FLAGS_norvik_add_annotations_to_ostrel = false;
  bool any = false;
  for (uint64_t id = 1; id <= 1000; ++id) any = any || annotations::ShouldTrace(id);
  // Restored before the check, so that the tests after this one run with annotations on again.
  FLAGS_norvik_add_annotations_to_ostrel = true;
  EXPECT_FALSE(any);
}

// Records the sizes of the messages printed on each channel.
class AnnotationRecordingTracer : public base::internal::NoopTracer {
 public:
  // Only the channel and the serialised size are kept, so tests compare sizes and have to check
  // contents another way.
  void ChannelPrintProto(int channel, const msg::Message& message) override {
    printed.push_back({channel, message.ByteSizeLong()});
  }
  std::vector<std::pair<int, size_t>> printed;
};

// Makes `tracer` the current trace's, tracing on, with a trace id that is sampled.
class ScopedSampledTrace {
 public:
  explicit ScopedSampledTrace(AnnotationRecordingTracer* tracer) {
    tracer->set_mask(1);
    TraceContext* trace = base::CurrentContext();
    trace->SetTracer(tracer);
    // Tries ids from 1 upwards until one is sampled. This relies on the annotation flag being on,
    // since no id is picked without it and the search would not end.
    uint64_t id = 1;
    while (!annotations::ShouldTrace(id)) ++id;
    trace->trace_id = id;
  }
  // Tests declare the tracer before this object, so the context is reset while the tracer still
  // exists.
  ~ScopedSampledTrace() { base::CurrentContext()->Reset(); }
};

// Lengthens the value by one byte at a time and stops at the first size that is not below `bytes`.
// The size could step past the target, so a test that needs an exact size checks it.
stats_norvik::NorvikOstrelInfo AnnotationOfBytes(size_t bytes) {
  stats_norvik::NorvikOstrelInfo annotation;
  std::string value;
  annotation.mutable_replace_tag()->add_tag()->set_value(value);
  while (annotation.ByteSizeLong() < bytes) {
    value.push_back('v');
    annotation.mutable_replace_tag()->mutable_tag(0)->set_value(value);
  }
  return annotation;
}

TEST_CASE("An annotation over the wire limit is dropped") {
  AnnotationRecordingTracer tracer;
  ScopedSampledTrace trace(&tracer);
  const auto fits = AnnotationOfBytes(4096);
  const auto too_big = AnnotationOfBytes(4097);
  REQUIRE_EQ(fits.ByteSizeLong(), 4096u);
  REQUIRE_EQ(too_big.ByteSizeLong(), 4097u);
  // The oversized annotation goes first, so the empty list shows that it was dropped; 4096 bytes,
  // exactly the flag's default, still pass.
  annotations::Trace(too_big);
  EXPECT(tracer.printed.empty());
  annotations::Trace(fits);
  EXPECT_EQ(tracer.printed, (std::vector<std::pair<int, size_t>>{{0, 4096}}));
}

// Ignores the annotation it is given; its own is empty and serialises to 0 bytes, which no
// annotation with a tag does.
stats_norvik::NorvikOstrelInfo* ReplaceWithEmpty(void*, const stats_norvik::NorvikOstrelInfo&) {
  return new stats_norvik::NorvikOstrelInfo();
}

TEST_CASE("An installed annotation filter's replacement is recorded instead") {
  AnnotationRecordingTracer tracer;
  ScopedSampledTrace trace(&tracer);
  using Slot = rpc::TemplateFilterSlotInternal<stats_norvik::NorvikOstrelInfo>;
  // Static, because the slot is given its address and not a copy made here.
  static const Slot::Caller kFilter{&ReplaceWithEmpty, nullptr};
  Slot::Install(&kFilter);
  annotations::Trace(AnnotationOfBytes(100));
  // Removed before the check, so that later tests record their own annotations again.
  Slot::Install(nullptr);
  // A size of 0 instead of at least 100 shows that the replacement was printed, and printed once.
  EXPECT_EQ(tracer.printed, (std::vector<std::pair<int, size_t>>{{0, 0}}));
}

TEST_CASE("Enabled: a replacement on a sampled trace records its tags and hashes") {
  ScopedEnableForTesting enabled;
  // Made before the sampled trace is set up, so that only the second replacement is recorded.
  NorvikHandle before = TagsReplace(NorvikHandle(), {"a"}, {"1"});
  AnnotationRecordingTracer tracer;
  ScopedSampledTrace trace(&tracer);
  // The three keys cover an ordinary tag, an empty key and a key whose value is personal data.
  NorvikHandle after = TagsReplace(before, {"k", "", "end_user_email"}, {"v", "w", "x@y"});
  REQUIRE_EQ(tracer.printed.size(), 1u);

  stats_norvik::NorvikOstrelInfo expected;
  const std::string_view keys[] = {"k", "", "end_user_email"};
  const std::string_view values[] = {"v", "w", "x@y"};
  // Rebuilds the annotation with the same function and the hashes before and after, since the
  // tracer kept only a size. The contents are checked on this copy, and the recorded size must
  // then equal its size.
  annotations::FillModifyTags(before.entry()->hash(), keys, values, after.entry()->hash(),
                              annotations::ModifyTagsOp::kReplaceTag, &expected);
  const stats_norvik::ModifyTags& modify = expected.replace_tag();
  REQUIRE_EQ(modify.tag_size(), 2);  // the empty key is left out
  EXPECT_EQ(modify.tag(0).key(), "k");
  // The empty key takes no place, so "end_user_email" is at index 1, with its value redacted.
  EXPECT_EQ(modify.tag(1).value(), "<redacted>");
  EXPECT_EQ(modify.base_id_hash(), before.entry()->hash());
  EXPECT_EQ(modify.id_hash(), after.entry()->hash());
  EXPECT_EQ(tracer.printed[0].second, expected.ByteSizeLong());
}

}  // namespace
