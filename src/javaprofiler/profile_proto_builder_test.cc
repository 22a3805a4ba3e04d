/*
 * Checks how sampled stack traces become a pprof-style profile: which samples merge, how frames
 * are named and located, which frames are dropped and how values are scaled. Tests script methods
 * through FakeJvmti, build call traces with Trace, Native and Stack, pass them to a builder's
 * AddTraces, then call CreateProto and compare the result through Values and DescribeSample.
 * Native frames get their names from a TableFrameCache, from ranges registered in GeneratedCode,
 * or from a placeholder. GeneratedCode is shared static state, so the test that fills it clears it
 * before and after. The Trace objects stay alive until the profile has been created.
 */
#include "javaprofiler/profile_proto_builder.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "javaprofiler/generated_code.h"
#include "javaprofiler/testing/fake_jvmti.h"
#include "testing/test.h"

namespace vornel {
namespace javaprofiler {
namespace {

using fakes::FakeJvmti;
using fakes::FakeMethod;
using vurevured::profiles::Location;
using vurevured::profiles::Profile;

// A trace over frames it owns.
struct Trace {
  // The frame pointer is taken from the member after the move, so it points into the buffer that
  // this object owns. Adding to frames later could reallocate that buffer and leave trace.frames
  // dangling.
  explicit Trace(std::vector<JVMPI_CallFrame> f) : frames(std::move(f)) {
    trace.env_id = nullptr;
    trace.num_frames = static_cast<jint>(frames.size());
    trace.frames = frames.data();
  }
  // A copied trace would still point at the frames of the original. Deleting the copy also
  // suppresses the implicit move, so a Trace stays where it was built, which matters because Stack
  // takes the address of its trace member.
  Trace(const Trace&) = delete;
  std::vector<JVMPI_CallFrame> frames;
  JVMPI_CallTrace trace;
};

// Pairs a trace with a metric and labels. The metric is the total for the entry, not a value per
// event: the builders add it once even when a separate count says the entry stands for several
// events.
ProfileStackTrace Stack(Trace* t, int64_t metric, std::vector<SampleLabel> labels = {}) {
  ProfileStackTrace p;
  p.metric_value = metric;
  p.trace_and_labels = TraceAndLabels(&t->trace);
  p.trace_and_labels.labels = std::move(labels);
  return p;
}

// A native frame is marked by the special line number, and its program counter travels in the
// method id slot. Java frames use the same two fields for a bytecode index and a real method id.
JVMPI_CallFrame Native(uintptr_t pc) {
  return JVMPI_CallFrame{kNativeFrameLineNumber, reinterpret_cast<jmethodID>(pc)};
}

// Fills the fields by hand. has_str is what makes this a string label, so a string "2" and a
// number 2 under one key stay different labels.
SampleLabel StringLabel(const std::string& key, const std::string& value) {
  SampleLabel l;
  l.key = key;
  l.str = value;
  l.has_str = true;
  return l;
}

// Goes through AddLabel on a temporary holder so that the numeric label and its unit are stored
// just as the production code stores them.
SampleLabel NumLabel(const std::string& key, int64_t value) {
  TraceAndLabels t;
  t.AddLabel(key.c_str(), value, "unit");
  return t.labels[0];
}

// One row for each sample, in profile order. The first column is the event count and the second
// the metric, for example {2, 200} for two events totalling 200.
std::vector<std::vector<int64_t>> Values(const Profile& p) {
  std::vector<std::vector<int64_t>> values;
  for (const auto& s : p.sample()) values.emplace_back(s.value().begin(), s.value().end());
  return values;
}

// One location as a text: "function name|system name|file|start line|line|address".
std::string Describe(const Profile& p, uint64_t location_id) {
  // Ids start at 1 and follow table order, so id 1 is entry 0. The check on the next line proves
  // that the position and the stored id agree; function ids are resolved the same way below.
  const Location& l = p.location(static_cast<int>(location_id - 1));
  REQUIRE_EQ(l.id(), location_id);
  REQUIRE_EQ(l.line_size(), 1);
  const auto& f = p.function(static_cast<int>(l.line(0).function_id() - 1));
  return p.string_table(f.name()) + "|" + p.string_table(f.system_name()) + "|" +
         p.string_table(f.filename()) + "|" + std::to_string(f.start_line()) + "|" +
         std::to_string(l.line(0).line()) + "|" + std::to_string(l.address());
}

// Keeps the order of the sample's locations, which is the order of the trace: the innermost frame
// comes first and its callers follow.
std::vector<std::string> DescribeSample(const Profile& p, int i) {
  std::vector<std::string> out;
  for (uint64_t id : p.sample(i).location_id()) out.push_back(Describe(p, id));
  return out;
}

// The builders are finished without any trace, so only the header of the profile is under test.
// Null environments are enough because there is no Java frame to resolve.
TEST_CASE("Each kind declares its sample types, period and duration") {
  struct Case {
    std::string kind;
    std::vector<std::string> strings;  // after ""
    int64_t period;
    int64_t duration;
  } cases[] = {
      {"heap", {"inuse_objects", "count", "inuse_space", "bytes"}, 0, 0},
      {"native heap", {"inuse_objects", "count", "inuse_space", "bytes"}, 0, 0},
      {"cpu", {"samples", "count", "cpu", "nanoseconds"}, 10000000, 7},
      {"contention", {"contentions", "count", "delay", "microseconds"}, 100, 7},
  };
  for (const Case& c : cases) {
    CAPTURE(c.kind);
    std::unique_ptr<ProfileProtoBuilder> b;
    // The heap kinds are built with 512, yet the table expects a period of 0 from them, while the
    // cpu and contention kinds report the period they are given.
    if (c.kind == "heap") b = ProfileProtoBuilder::ForHeap(nullptr, nullptr, 512, nullptr);
    if (c.kind == "native heap") {
      b = std::make_unique<NativeHeapProfileProtoBuilder>(nullptr, nullptr, 512, nullptr);
    }
    if (c.kind == "cpu") {
      b = std::make_unique<CpuProfileProtoBuilder>(nullptr, nullptr, 7, 10000000, nullptr);
    }
    if (c.kind == "contention") {
      b = std::make_unique<ContentionProfileProtoBuilder>(nullptr, nullptr, 7, 100, nullptr);
    }
    std::unique_ptr<Profile> p = b->CreateProto();
    std::vector<std::string> strings = c.strings;
    strings.insert(strings.begin(), "");
    // The comparison below reads five entries from the start of the table, so their presence is
    // checked first.
    REQUIRE_GE(p->string_table_size(), 5);
    EXPECT_EQ(std::vector<std::string>(p->string_table().begin(), p->string_table().begin() + 5),
              strings);
    REQUIRE_EQ(p->sample_type_size(), 2);
    // Types and units are indexes into the string table. With the empty string at 0, the four
    // names sit at 1 to 4, so for cpu the pair 3 and 4 reads "cpu" and "nanoseconds". The second
    // type also serves as the default and as the period type.
    EXPECT_EQ(p->sample_type(0).type(), 1);
    EXPECT_EQ(p->sample_type(0).unit(), 2);
    EXPECT_EQ(p->sample_type(1).type(), 3);
    EXPECT_EQ(p->sample_type(1).unit(), 4);
    EXPECT_EQ(p->default_sample_type(), 3);
    EXPECT_EQ(p->period_type().type(), 3);
    EXPECT_EQ(p->period_type().unit(), 4);
    EXPECT_EQ(p->period(), c.period);
    EXPECT_EQ(p->duration_nanos(), c.duration);
    // Every kind but contention describes the loaded images.
    EXPECT_EQ(p->mapping_size() > 0, c.kind != "contention");
  }
}

// Six entries end as five samples. The first two have equal frames and equal labels and merge,
// although their frames lie in different buffers. The same labels in reverse order, a string "2"
// in place of the number 2, a different label set and a different first frame each give a sample
// of their own.
TEST_CASE("Equal traces with equal labels merge; label order or kind makes another sample") {
  FakeJvmti fake;
  FakeMethod m;
  Trace a({{3, m.id()}, Native(4096)});
  Trace a_again({{3, m.id()}, Native(4096)});  // equal frames in another buffer
  Trace b({{4, m.id()}, Native(4096)});
  const std::vector<SampleLabel> xy = {StringLabel("x", "1"), NumLabel("y", 2)};
  const std::vector<SampleLabel> yx = {NumLabel("y", 2), StringLabel("x", "1")};
  std::vector<ProfileStackTrace> traces = {
      Stack(&a, 3000000000, xy),  // metrics beyond 32 bits add up without wrapping
      Stack(&a_again, 3000000000, xy),
      Stack(&a, 5, yx),
      Stack(&a, 7, {StringLabel("y", "2"), StringLabel("x", "1")}),
      Stack(&a, 11, {NumLabel("x", 1)}),
      Stack(&b, 13, xy),
  };
  CpuProfileProtoBuilder builder(fake.jni(), fake.jvmti(), 0, 1, nullptr);
  builder.AddTraces(traces.data(), static_cast<int>(traces.size()));
  // These counts apply to the last two entries, which were already added once with an implied
  // count of 1. The entry with metric 11 becomes 1 + 4 = 5 events and 11 + 11 = 22, since the
  // count does not multiply the metric. The entry with metric 13 becomes 2 events and 26.
  const int64_t counts[] = {4, 1};
  builder.AddTraces(traces.data() + 4, counts, 2);
  std::unique_ptr<Profile> p = builder.CreateProto();
  EXPECT_EQ(Values(*p),
            (std::vector<std::vector<int64_t>>{{2, 6000000000}, {1, 5}, {1, 7}, {5, 22}, {2, 26}}));
  // Labels in order: string labels by string index, numeric ones by value and unit index.
  const vurevured::profiles::Sample& first = p->sample(0);
  REQUIRE_EQ(first.label_size(), 2);
  EXPECT_EQ(p->string_table(first.label(0).key()), "x");
  EXPECT_EQ(p->string_table(first.label(0).str()), "1");
  // The half of a label that is not in use stays 0: a string label has no number, and a numeric
  // label has string index 0.
  EXPECT_EQ(first.label(0).num(), 0);
  EXPECT_EQ(p->string_table(first.label(1).key()), "y");
  EXPECT_EQ(first.label(1).str(), 0);
  EXPECT_EQ(first.label(1).num(), 2);
  EXPECT_EQ(p->string_table(first.label(1).num_unit()), "unit");
  EXPECT(vurevured::profiles::Builder::CheckValid(*p));
}

TEST_CASE("Java frames are named once per method and located once per bytecode index") {
  FakeJvmti fake;
  FakeMethod bar;
  bar.lines = {{0, 40}, {5, 41}};
  FakeMethod lambda;
  // The digits after the last "$" differ between runs, so the function name drops them and lambda
  // classes group together. The full name survives as the system name.
  lambda.class_signature = "Lcom/example/Foo$$Lambda$14.1190654826;";
  lambda.name = "run";
  lambda.signature = "()V";
  lambda.lines = {{0, 7}};
  Trace t1({{6, bar.id()}, {0, lambda.id()}, {2, bar.id()}});
  // A null method id must not be looked up. It becomes the unknown method placeholder, and the
  // frames after it are still resolved.
  Trace t2({{0, nullptr}, {9, bar.id()}});
  std::vector<ProfileStackTrace> traces = {Stack(&t1, 1), Stack(&t2, 1)};
  HeapProfileProtoBuilder builder(fake.jni(), fake.jvmti(), 1, nullptr);
  builder.AddTraces(traces.data(), 2);
  std::unique_ptr<Profile> p = builder.CreateProto();
  const std::string bar_name = "com.example.Foo.bar(int, java.lang.String)";
  EXPECT_EQ(DescribeSample(*p, 0),
            (std::vector<std::string>{
                bar_name + "||Foo.java|40|41|0",
                "com.example.Foo$$Lambda$.run()|com.example.Foo$$Lambda$14.1190654826.run()|"
                "Foo.java|7|7|0",
                bar_name + "||Foo.java|40|40|0"}));
  EXPECT_EQ(DescribeSample(*p, 1),
            (std::vector<std::string>{"[Unknown method]|[Unknown method]||0|0|0",
                                      bar_name + "||Foo.java|40|41|0"}));
  // Bytecode indexes 6 and 9 share line 41, so one location serves both.
  EXPECT_EQ(p->sample(0).location_id(0), p->sample(1).location_id(1));
  // Two lines of bar, one of the lambda and the unknown method.
  EXPECT_EQ(p->location_size(), 4);
  // The names are asked for once per method, not once per frame, although bar appears three times.
  EXPECT_EQ(fake.method_name_calls, 2);
  // Line tables: bar at 0 (its start), 6, 2, 9; the lambda at 0 twice.
  EXPECT_EQ(fake.line_table_calls, 6);
  // Each string and table handed out by the fake has to be given back, and the class reference
  // obtained for each of the two methods has to be deleted. A leak on any of these paths makes the
  // counts differ.
  EXPECT_EQ(fake.deallocated, fake.allocated);
  EXPECT_EQ(fake.deleted_refs, 2);
}

// Names native frames by their program counter from a table.
class TableFrameCache : public ProfileFrameCache {
 public:
  // Records only the batch size, which is enough to show how often a builder announces its traces
  // to the cache.
  void ProcessTraces(const ProfileStackTrace*, int num_traces) override {
    batches.push_back(num_traces);
  }
  Location* GetLocation(const JVMPI_CallFrame& frame, bool return_address,
                        LocationBuilder* builder) override {
    located[reinterpret_cast<uintptr_t>(frame.method_id)] = return_address;
    return builder->LocationFor("", GetFunctionName(frame, return_address), "lib.cc", 1, 2,
                                static_cast<int64_t>(reinterpret_cast<uintptr_t>(frame.method_id)));
  }
  // A counter missing from the table makes at() throw, so a test must name each native frame it
  // uses.
  std::string GetFunctionName(const JVMPI_CallFrame& frame, bool) override {
    return names.at(reinterpret_cast<uintptr_t>(frame.method_id));
  }
  std::map<uintptr_t, std::string> names;
  std::vector<int> batches;
  std::map<uintptr_t, bool> located;  // counter: whether it was asked for as a return address
};

TEST_CASE("A Java method's function has no system name unless its name was simplified; a native "
          "frame's system name is its name") {
  // A reader takes a function whose system name equals its name, with "[]" or "<>" in it, for a
  // demangled C++ name and cuts its parameters: main(java.lang.String[]) read as main.
  FakeJvmti fake;
  FakeMethod main;
  // The method has no line table, so both its start line and its line are expected as -1.
  main.name = "main";
  main.signature = "([Ljava/lang/String;)V";
  FakeMethod overload;
  overload.name = "main";
  // Checks nested arrays: "[[I" has to read as int[][]. The return type is left out of the names.
  overload.signature = "([[I)V";
  FakeMethod lambda;
  lambda.class_signature = "Lcom/example/Foo$$Lambda$14.1190654826;";
  lambda.name = "apply";
  lambda.signature = "([Ljava/lang/Object;)Ljava/lang/Object;";
  TableFrameCache cache;
  cache.names = {{16, "std::vector<int>::push_back(int const&)"}, {32, "_ZN3foo3barEv"}};
  Trace t({{0, main.id()}, {0, overload.id()}, {0, lambda.id()}, Native(16), Native(32)});
  std::vector<ProfileStackTrace> traces = {Stack(&t, 1)};
  CpuProfileProtoBuilder builder(fake.jni(), fake.jvmti(), 0, 1, &cache);
  builder.AddTraces(traces.data(), 1);
  std::unique_ptr<Profile> p = builder.CreateProto();
  EXPECT_EQ(DescribeSample(*p, 0),
            (std::vector<std::string>{
                "com.example.Foo.main(java.lang.String[])||Foo.java|-1|-1|0",
                "com.example.Foo.main(int[][])||Foo.java|-1|-1|0",
                "com.example.Foo$$Lambda$.apply(java.lang.Object[])|"
                "com.example.Foo$$Lambda$14.1190654826.apply(java.lang.Object[])|Foo.java|-1|-1|0",
                "std::vector<int>::push_back(int const&)|std::vector<int>::push_back(int const&)|"
                "lib.cc|1|2|15",
                "_ZN3foo3barEv|_ZN3foo3barEv|lib.cc|1|2|31"}));
}

// The three ranges are the interpreter at offsets 0 to 0x1000, the stub at 0x1000 to 0x1100 and
// the compiled method at 0x2000 to 0x2080. A frame is looked up by the byte before its counter, so
// offset 0x2080, one past the end of the compiled code, still resolves to bar. Offset 0x3000 lies
// in no range and becomes the unknown placeholder.
TEST_CASE("Native frames in generated code: the compiled method, the interpreter, a stub") {
  FakeJvmti fake;
  FakeMethod bar;
  bar.lines = {{0, 40}, {5, 41}};
  // Code ranges at made-up addresses, in no loaded image.
  constexpr uintptr_t kBase = 0x7e0000000000;
  // The registry is static, so ranges left by other code in the process could otherwise answer the
  // lookups below.
  GeneratedCode::Clear();
  GeneratedCode::AddNamedCode(GeneratedCode::kInterpreterName,
                              reinterpret_cast<const void*>(kBase), 0x1000);
  GeneratedCode::AddNamedCode("StubRoutines (1)", reinterpret_cast<const void*>(kBase + 0x1000),
                              0x100);
  GeneratedCode::AddCompiledMethod(bar.id(), reinterpret_cast<const void*>(kBase + 0x2000), 0x80);
  // A caller's return address just past its code still counts as in it; past a removed range
  // nothing is known, nor at address 0, whose one-back address is looked up without pointer
  // arithmetic on null (the sanitizer builds report that).
  Trace t({Native(kBase + 0x2010), Native(kBase + 0x1010), Native(kBase + 0x2080),
           Native(kBase + 0x10), Native(kBase + 0x3000), Native(0)});
  std::vector<ProfileStackTrace> traces = {Stack(&t, 1)};
  CpuProfileProtoBuilder builder(fake.jni(), fake.jvmti(), 0, 1, nullptr);
  builder.AddTraces(traces.data(), 1);
  std::unique_ptr<Profile> p = builder.CreateProto();
  const std::string bar_name = "com.example.Foo.bar(int, java.lang.String)";
  EXPECT_EQ(DescribeSample(*p, 0),
            (std::vector<std::string>{
                bar_name + "||Foo.java|40|-1|0",
                "[JVM code: StubRoutines (1)]|[JVM code: StubRoutines (1)]||0|0|" +
                    std::to_string(kBase + 0x1010 - 1),
                bar_name + "||Foo.java|40|-1|0",
                "[Interpreted Java frame]|[Interpreted Java frame]||0|0|" +
                    std::to_string(kBase + 0x10 - 1),
                "[Unknown non-Java frame]|[Unknown non-Java frame]||0|0|" +
                    std::to_string(kBase + 0x3000 - 1),
                "[Unknown non-Java frame]|[Unknown non-Java frame]||0|0|0"}));
  // Removal goes by the start address of the range. An address inside it then finds no method.
  GeneratedCode::Remove(reinterpret_cast<const void*>(kBase + 0x2000));
  EXPECT(GeneratedCode::Find(reinterpret_cast<const void*>(kBase + 0x2010)).method == nullptr);
  // New code over old bytes replaces the ranges it overlaps.
  GeneratedCode::AddNamedCode("adapters", reinterpret_cast<const void*>(kBase + 0x800), 0x1000);
  // The new range covers offsets 0x800 to 0x1800. Offset 0x10 is outside it, yet its old
  // interpreter range is gone as well: an overlapped range is dropped whole, not trimmed.
  EXPECT(GeneratedCode::Find(reinterpret_cast<const void*>(kBase + 0x10)).name.empty());
  EXPECT_EQ(GeneratedCode::Find(reinterpret_cast<const void*>(kBase + 0x1010)).name, "adapters");
  GeneratedCode::Clear();
}

// The heap kind removes the native frames above the first Java frame and keeps those below it. A
// trace without any Java frame is kept whole, since otherwise nothing would be left of it.
TEST_CASE("Native frames: placeholders without a cache, top frames skipped by the heap kind") {
  FakeJvmti fake;
  FakeMethod bar;
  Trace mixed({Native(4096), Native(8192), {0, bar.id()}, Native(4096)});
  // Counter 1 is the edge case of the one-back rule: it is reported as address 0.
  Trace all_native({Native(4096), Native(1)});
  std::vector<ProfileStackTrace> traces = {Stack(&mixed, 1), Stack(&all_native, 1)};
  const std::string unknown = "[Unknown non-Java frame]|[Unknown non-Java frame]||0|0|";
  const std::string bar_name = "com.example.Foo.bar(int, java.lang.String)";
  {
    HeapProfileProtoBuilder heap(fake.jni(), fake.jvmti(), 1, nullptr);
    heap.AddTraces(traces.data(), 2);
    std::unique_ptr<Profile> p = heap.CreateProto();
    EXPECT_EQ(DescribeSample(*p, 0),
              (std::vector<std::string>{bar_name + "||Foo.java|-1|-1|0",
                                        unknown + "4095"}));
    EXPECT_EQ(DescribeSample(*p, 1), (std::vector<std::string>{unknown + "4095", unknown + "0"}));
    // Both samples reach address 4095, and one location serves them.
    EXPECT_EQ(p->sample(0).location_id(1), p->sample(1).location_id(0));
  }
  {
    CpuProfileProtoBuilder cpu(fake.jni(), fake.jvmti(), 0, 1, nullptr);
    cpu.AddTraces(traces.data(), 1);
    std::unique_ptr<Profile> p = cpu.CreateProto();
    EXPECT_EQ(DescribeSample(*p, 0).size(), 4u);
    // The cpu kind keeps the leading native frames, so counter 8192 is still second and shows as
    // 8191.
    EXPECT_EQ(DescribeSample(*p, 0)[1], unknown + "8191");
  }
}

// Frames are dropped by name wherever they stand, not only at the top: 64, 80 and 96 go although
// the kept frames 32 and 48 are above them. "Reprocess::Run" and "my_malloc_wrapper" show that a
// name is not dropped for what it merely contains.
TEST_CASE("The native-heap kind drops the allocator's frames that the frame cache names") {
  TableFrameCache cache;
  cache.names = {{16, "pcmalloc::Foo"},
                 {32, "my_malloc_wrapper"},
                 {48, "Process"},
                 {64, "operator new[]"},
                 {80, "MallocHook::InvokeSampledNewHook"},
                 {96, "std::vector<int>::_M_allocate"},
                 {112, "Reprocess::Run"}};
  Trace t({Native(16), Native(32), Native(48), Native(64), Native(80), Native(96), Native(112)});
  std::vector<ProfileStackTrace> traces = {Stack(&t, 100)};
  NativeHeapProfileProtoBuilder native(nullptr, nullptr, 1, &cache);
  native.AddTraces(traces.data(), 1);
  // The same trace is added again to show that entries still merge across calls after frames were
  // dropped, and that the cache is told about each batch.
  native.AddTraces(traces.data(), 1);
  std::unique_ptr<Profile> p = native.CreateProto();
  // Checked before the heap builder below runs, because that builder shares the cache and could
  // add to the list.
  EXPECT_EQ(cache.batches, (std::vector<int>{1, 1}));
  EXPECT_EQ(Values(*p), (std::vector<std::vector<int64_t>>{{2, 200}}));
  EXPECT_EQ(DescribeSample(*p, 0),
            (std::vector<std::string>{"my_malloc_wrapper|my_malloc_wrapper|lib.cc|1|2|31",
                                      "Process|Process|lib.cc|1|2|47",
                                      "Reprocess::Run|Reprocess::Run|lib.cc|1|2|111"}));

  // The other kinds keep every frame the cache names.
  HeapProfileProtoBuilder heap(nullptr, nullptr, 1, &cache);
  heap.AddTraces(traces.data(), 1);
  // There is no Java frame in this trace, so the heap rule of skipping top native frames does not
  // apply and all seven remain.
  EXPECT_EQ(heap.CreateProto()->sample(0).location_id_size(), 7);
  // Every frame below the first holds a return address.
  EXPECT_EQ(cache.located, (std::map<uintptr_t, bool>{{16, false}, {32, true}, {48, true},
                                                      {64, true}, {80, true}, {96, true},
                                                      {112, true}}));
}

// Each case becomes a trace of two frames, the named one and a caller that is kept. One remaining
// frame means that the name was dropped, two that it was not.
TEST_CASE("The native-heap kind drops a frame whose whole name is the allocator's, not one that "
          "holds such a name") {
  struct Case {
    const char* name;  // as the frame cache gives it: demangled, with its parameter list
    bool dropped;
  } cases[] = {
      {"malloc", true},
      {"operator new[](unsigned long)", true},
      {"operator new(unsigned long, std::align_val_t)", true},
      {"pcmalloc::pcmalloc_internal::(anonymous namespace)::slow_alloc(pcmalloc::P const&, "
       "unsigned long, unsigned long*) [clone .constprop.0]",
       true},
      {"core::base_internal::MallocHook::InvokeSampledNewHookSlow(core::base_internal::"
       "MallocHook::SampledAlloc const&)",
       true},
      {"vurevured_java_agent::NativeHeapzJvmFunctions::MallocHookFromPcMalloc(core::base_"
       "internal::MallocHook::SampledAlloc const&)",
       true},
      {"os::malloc(unsigned long, MEMFLAGS, NativeCallStack const&)", true},
      {"std::_Vector_base<int, std::allocator<int> >::_M_allocate(unsigned long)", true},
      // The program's and the JVM's functions that allocate, whose names hold the allocator's.
      {"do_malloc(int)", false},
      {"do_calloc(int)", false},
      {"do_valloc(int)", false},
      {"realloc_table(Table*)", false},
      {"Arena::Amalloc(unsigned long, AllocFailStrategy::AllocFailEnum)", false},
      {"Java_com_example_Buffer_reallocate", false},
      {"std::vector<void*, std::allocator<void*> >::_M_realloc_insert<void* const&>("
       "__gnu_cxx::__normal_iterator<void**, std::vector<void*, std::allocator<void*> > >, void* "
       "const&)",
       false},
      {"g_free_list_grow", false},
  };
  const int n = static_cast<int>(sizeof(cases) / sizeof(cases[0]));
  TableFrameCache cache;
  // The traces are held by pointer because Trace cannot move. The vector may reallocate as it
  // grows, while the addresses given to Stack stay valid.
  std::vector<std::unique_ptr<Trace>> owned;
  std::vector<ProfileStackTrace> traces;
  for (int i = 0; i < n; ++i) {
    // Each case gets two counters of its own: case 0 uses 16 and 24, case 1 uses 32 and 40. No two
    // traces are equal, so none merge and sample i belongs to case i.
    const uintptr_t pc = 16 * static_cast<uintptr_t>(i + 1);
    cache.names[pc] = cases[i].name;
    // The frame of the case, under a caller that is kept.
    cache.names[pc + 8] = "Caller";
    owned.push_back(std::make_unique<Trace>(std::vector<JVMPI_CallFrame>{Native(pc), Native(pc + 8)}));
    traces.push_back(Stack(owned.back().get(), 10));
  }
  NativeHeapProfileProtoBuilder native(nullptr, nullptr, 1, &cache);
  native.AddTraces(traces.data(), n);
  std::unique_ptr<Profile> p = native.CreateProto();
  REQUIRE_EQ(p->sample_size(), n);
  for (int i = 0; i < n; ++i) {
    CAPTURE(cases[i].name);
    const std::vector<std::string> frames = DescribeSample(*p, i);
    REQUIRE_EQ(frames.size(), cases[i].dropped ? 1u : 2u);
    // A search from the end limited to position 0 is a test for a prefix. The bar after the name
    // makes sure that the whole name matches.
    EXPECT_EQ(frames.back().rfind("Caller|", 0), 0u);
    if (!cases[i].dropped) EXPECT_EQ(frames[0].rfind(std::string(cases[i].name) + "|", 0), 0u);
  }
}

TEST_CASE("Finishing: heap values unsampled, contention values multiplied, artificial traces") {
  Trace t({Native(4096)});
  Trace t2({Native(8192)});
  // The heap kind estimates from the mean size: count and metric are both divided by 1 - exp(-mean
  // / rate). With rate 100, count 3 and metric 250, the mean is 83.3 and the factor about 1.769,
  // giving 5.31 and 442.2, rounded to 5 and 442. Contention only multiplies by the rate: 300 and
  // 25000. A metric of 0 would make the heap divisor 0, so those values must come through
  // unchanged.
  struct Case {
    int64_t rate;
    int64_t count;
    int64_t metric;
    std::vector<int64_t> heap;
    std::vector<int64_t> contention;
  } cases[] = {
      // Unsampled values are rounded to the nearest integer: 512.5004 objects count as 513.
      {524288, 1, 1024, {513, 524800}, {524288, 536870912}},
      {1, 1, 1024, {1, 1024}, {1, 1024}},
      {524288, 3, 0, {3, 0}, {1572864, 0}},
      {100, 3, 250, {5, 442}, {300, 25000}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.rate);
    CAPTURE(c.metric);
    std::vector<ProfileStackTrace> traces = {Stack(&t, c.metric)};
    HeapProfileProtoBuilder heap(nullptr, nullptr, c.rate, nullptr);
    heap.AddTraces(traces.data(), &c.count, 1);
    ContentionProfileProtoBuilder contention(nullptr, nullptr, 0, c.rate, nullptr);
    contention.AddTraces(traces.data(), &c.count, 1);
    std::unique_ptr<Profile> contention_profile = contention.CreateProto();
    EXPECT_EQ(Values(*contention_profile), std::vector<std::vector<int64_t>>{c.contention});
    EXPECT_EQ(Values(*heap.CreateProto()), std::vector<std::vector<int64_t>>{c.heap});
  }

  HeapProfileProtoBuilder heap(nullptr, nullptr, 1, nullptr);
  std::vector<ProfileStackTrace> traces = {Stack(&t2, 8)};
  heap.AddTraces(traces.data(), 1);
  // An artificial trace has a name instead of frames. Its metric is the product of the two
  // numbers, 5 * 10 = 50. Adding it twice gives two samples, not one merged sample, but both refer
  // to the same location.
  heap.AddArtificialTrace("GC", 5, 10);
  heap.AddArtificialTrace("GC", 5, 10);
  std::unique_ptr<Profile> p = heap.CreateProto();
  EXPECT_EQ(Values(*p), (std::vector<std::vector<int64_t>>{{1, 8}, {5, 50}, {5, 50}}));
  EXPECT_EQ(DescribeSample(*p, 1), std::vector<std::string>{"GC|GC||0|-1|0"});
  const auto& first_ids = p->sample(1).location_id();
  const auto& second_ids = p->sample(2).location_id();
  EXPECT_EQ(std::vector<uint64_t>(first_ids.begin(), first_ids.end()),
            std::vector<uint64_t>(second_ids.begin(), second_ids.end()));
  EXPECT_EQ(p->sample(1).label_size(), 0);
}

}  // namespace
}  // namespace javaprofiler
}  // namespace vornel
