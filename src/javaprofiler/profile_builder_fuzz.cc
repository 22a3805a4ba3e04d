// Fuzz target: the Java profile builders, from traces the input chooses to the finished profile,
// against a model of the builder's stated rules.
//
// Input: the input's bytes one by one (0 once they are used up).
//   - A head byte: the kind (heap, native heap, CPU, contention) in its two lowest bits, a frame
//     cache (naming native frames from a table) when bit 2 is set, no JVMTI environment at all
//     when bit 3 is set. Then the sampling rate (an index in a table of rates) and the duration.
//   - Four Java methods of the JVMTI stand-in: each a named method from a table (with the names
//     the builder must give it) and a line table of up to four entries, the first at index 0.
//   - Operations until the input ends: a batch of up to four traces (with or without counts; a
//     trace is new, the same trace again, or an equal copy in another buffer, each with up to
//     three string or numeric labels), an artificial trace or sample, or one deep trace of up to
//     1024 frames. A frame is a Java frame of any of the methods, or of none, at any bytecode
//     index (-1, -3 and the largest included), or a native frame at a program counter from a table: zero, small,
//     inside, at and just past the ends of the JVM's generated code (the interpreter, a stub and
//     two compiled methods, registered at made-up addresses), names the frame cache knows
//     (allocator frames among them), the ends of the loaded images' mappings, addresses with the
//     sign bit set, or any eight bytes. A trace may also be empty or carry a walker's error code.
// The model merges traces with equal frames and labels into one sample in order of first
// appearance, sums counts and metrics, adds each artificial sample on its own, and names every
// frame as the header states: Java frames by method and bytecode index (one location per class,
// function, file, line and address, made on first use), native frames in generated code by their
// compiled method or code name, others through the frame cache (the native-heap kind dropping
// the allocator's frames) or as placeholders, heap traces without their leading native frames
// unless all are native, and an empty sample under "[No stack trace]". CreateProto must give
// exactly those samples, values (heap: scaled up by 1/(1-exp(-average/rate)) when the rate is
// above 1 and count and size are positive; contention: multiplied by the rate; CPU: as summed),
// labels and locations; locations and functions with unique ids that every reference finds, the
// same location for the same key only, a string table that starts with "" and holds each string
// once and every referenced index, and a location's mapping one whose range (limit included)
// holds its address.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "javaprofiler/call_trace.h"
#include "javaprofiler/frame_names.h"
#include "javaprofiler/generated_code.h"
#include "javaprofiler/profile_proto_builder.h"
#include "javaprofiler/testing/fake_jvmti.h"
#include "vurevured/profiles/builder.h"

namespace {

using vornel::javaprofiler::ContentionProfileProtoBuilder;
using vornel::javaprofiler::CpuProfileProtoBuilder;
using vornel::javaprofiler::GeneratedCode;
using vornel::javaprofiler::HeapProfileProtoBuilder;
using vornel::javaprofiler::JVMPI_CallFrame;
using vornel::javaprofiler::JVMPI_CallTrace;
using vornel::javaprofiler::kNativeFrameLineNumber;
using vornel::javaprofiler::LocationBuilder;
using vornel::javaprofiler::NativeHeapProfileProtoBuilder;
using vornel::javaprofiler::ProfileFrameCache;
using vornel::javaprofiler::ProfileProtoBuilder;
using vornel::javaprofiler::ProfileStackTrace;
using vornel::javaprofiler::SampleLabel;
using vornel::javaprofiler::fakes::FakeJvmti;
using vornel::javaprofiler::fakes::FakeMethod;
using vurevured::profiles::Location;
using vurevured::profiles::Profile;

enum class Kind { kHeap, kNativeHeap, kCpu, kContention };

constexpr int kProfileFuzzMethods = 4;
constexpr int kProfileFuzzMaxLineEntries = 4;
constexpr int kProfileFuzzMaxBatch = 4;
constexpr int kProfileFuzzMaxFrames = 8;
constexpr int kProfileFuzzMaxDeepFrames = 1024;
constexpr int kProfileFuzzMaxLabels = 3;
constexpr int kProfileFuzzMaxOperations = 64;
constexpr size_t kProfileFuzzMaxNameBytes = 24;
// Bounds that keep every sum and product of the model within 62 bits: counts and metrics of at
// most 256 traces, times the largest rate.
constexpr int64_t kProfileFuzzMaxCount = int64_t{1} << 16;
constexpr int64_t kProfileFuzzMaxMetric = int64_t{1} << 30;
constexpr int64_t kProfileFuzzMaxArtificialCount = int64_t{1} << 12;
constexpr int64_t kProfileFuzzRates[] = {0, 1, 2, 3, 100, 1000, 524288, 10000000};

// The JVM's generated code, at made-up addresses in no loaded image.
constexpr uintptr_t kCodeBase = 0x7e0000000000;
constexpr uintptr_t kInterpreterStart = kCodeBase;
constexpr uintptr_t kInterpreterBytes = 0x1000;
constexpr uintptr_t kStubStart = kCodeBase + 0x1000;
constexpr uintptr_t kStubBytes = 0x100;
constexpr char kStubName[] = "StubRoutines (1)";
constexpr uintptr_t kCompiledStart[2] = {kCodeBase + 0x2000, kCodeBase + 0x2080};
constexpr uintptr_t kCompiledBytes = 0x80;

// Program counters the frame cache names, and whether the native-heap kind drops them.
constexpr struct {
  uintptr_t pc;
  const char* name;
  bool allocator;
} kCachedNames[] = {
    {16, "pcmalloc::Foo", true},
    {32, "my_malloc_wrapper", false},
    {48, "Process", false},
    {64, "operator new[]", true},
    {80, "MallocHook::InvokeSampledNewHook", true},
    {96, "std::vector<int>::_M_allocate", true},
    {112, "Reprocess::Run", false},
    {128, "std::vector<int>::push_back(int const&)", false},
    {144, "_ZN3foo3barEv", false},
    {160, "com.example.Foo$$Lambda$14.1190654826.run()", false},
};

// Named methods: the JVMTI answers and the names a profile gives them.
constexpr struct {
  const char* class_signature;
  const char* source_file;
  const char* name;
  const char* signature;
  const char* class_name;  // dotted
  const char* full_name;   // class, method and parameters
  const char* simplified;  // the function's name in the profile
} kMethods[] = {
    {"Lcom/example/Foo;", "Foo.java", "bar", "(ILjava/lang/String;)V", "com.example.Foo",
     "com.example.Foo.bar(int, java.lang.String)", "com.example.Foo.bar(int, java.lang.String)"},
    {"Lcom/example/Foo$$Lambda$14.1190654826;", "Foo.java", "run", "()V",
     "com.example.Foo$$Lambda$14.1190654826", "com.example.Foo$$Lambda$14.1190654826.run()",
     "com.example.Foo$$Lambda$.run()"},
    {"Lcom/example/Foo;", "Foo.java", "main", "([Ljava/lang/String;)V", "com.example.Foo",
     "com.example.Foo.main(java.lang.String[])", "com.example.Foo.main(java.lang.String[])"},
    {"Lcom/example/Bar;", "Bar.java", "main", "([[I)V", "com.example.Bar",
     "com.example.Bar.main(int[][])", "com.example.Bar.main(int[][])"},
};

// Artificial sample names; the last entry stands for a name read from the input.
constexpr const char* kArtificialNames[] = {"GC", "[Unknown method]", "Foo$$Lambda$1.2.run",
                                            ""};

// The input's bytes one by one; 0 once they are used up.
class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }
  uint64_t Next64() {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= uint64_t{Next()} << (8 * i);
    return bits;
  }
  // A value in [0, bound], from up to four bytes.
  int64_t Bounded(int64_t bound) {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= uint32_t{Next()} << (8 * i);
    return static_cast<int64_t>(bits % static_cast<uint64_t>(bound + 1));
  }
  std::string Text(size_t max_bytes) {
    const size_t n = Next() % (max_bytes + 1);
    std::string text;
    for (size_t i = 0; i < n && !Done(); ++i) text += static_cast<char>(Next());
    return text;
  }
  bool Done() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The loaded images' executable mappings: [start, limit).
const std::vector<std::pair<uint64_t, uint64_t>>& ImageMappings() {
  static const auto* const mappings = [] {
    auto* ranges = new std::vector<std::pair<uint64_t, uint64_t>>;
    CpuProfileProtoBuilder builder(nullptr, nullptr, 0, 1, nullptr);
    const std::unique_ptr<Profile> profile = builder.CreateProto();
    for (const auto& m : profile->mapping()) {
      ranges->emplace_back(m.memory_start(), m.memory_limit());
    }
    CHECK(!ranges->empty()) << "no loaded image has an executable mapping";
    return ranges;
  }();
  return *mappings;
}

std::string StoredName(const std::string& name) { return std::string(name.c_str()); }

// What a location should say.
struct Described {
  std::string function_name;
  std::string system_name;
  std::string file;
  int64_t start_line = 0;
  int64_t line = 0;
  uint64_t address = 0;

  bool operator==(const Described&) const = default;
  std::string Text() const {
    return core::CHexEscape(function_name) + "|" + core::CHexEscape(system_name) + "|" +
           core::CHexEscape(file) + "|" + std::to_string(start_line) + "|" +
           std::to_string(line) + "|" + std::to_string(address);
  }
};

// class, function, file, line, stored address
using LocationKey = std::tuple<std::string, std::string, std::string, int64_t, uint64_t>;

// A location as LocationBuilder::LocationFor states it.
std::pair<LocationKey, Described> LocationOf(const std::string& class_name,
                                             const std::string& function_name,
                                             const std::string& file, int64_t start_line,
                                             int64_t line, int64_t address,
                                             bool java_method = false) {
  // A return address is moved back into its call; any address that is not positive is stored as 0.
  const uint64_t stored = address > 0 ? static_cast<uint64_t>(address - 1) : 0;
  std::string simplified = function_name;
  vornel::javaprofiler::SimplifyFunctionName(&simplified);
  Described d;
  d.function_name = StoredName(simplified);
  d.system_name = java_method && simplified == function_name ? "" : StoredName(function_name);
  d.file = StoredName(file);
  d.start_line = start_line;
  d.line = line;
  d.address = stored;
  return {LocationKey(class_name, function_name, file, line, stored), d};
}

// One of the input's methods: the stand-in's method and its table entry.
struct Method {
  FakeMethod fake;
  int table = 0;
};

// The line of `bci` as the header states it: -1 for a negative index or no table, otherwise the
// line of the last entry starting at or before it (tables start at index 0).
int64_t LineOf(const FakeMethod& method, int64_t bci) {
  if (bci < 0 || method.lines.empty()) return -1;
  int64_t line = -1;
  for (const jvmtiLineNumberEntry& entry : method.lines) {
    if (entry.start_location <= bci) line = entry.line_number;
  }
  return line;
}

// Names native frames from kCachedNames, others by their address; counts what it is asked.
class TableFrameCache : public ProfileFrameCache {
 public:
  void ProcessTraces(const ProfileStackTrace* traces, int num_traces) override {
    batches.emplace_back(traces, num_traces);
  }
  Location* GetLocation(const JVMPI_CallFrame& frame, bool return_address,
                        LocationBuilder* builder) override {
    return builder->LocationFor("", GetFunctionName(frame, return_address), "lib.cc", 1, 2,
                                static_cast<int64_t>(reinterpret_cast<uintptr_t>(frame.method_id)));
  }
  std::string GetFunctionName(const JVMPI_CallFrame& frame, bool) override {
    return Name(reinterpret_cast<uintptr_t>(frame.method_id));
  }
  static std::string Name(uintptr_t pc) {
    for (const auto& entry : kCachedNames) {
      if (entry.pc == pc) return entry.name;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = "native_";
    for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(pc >> shift) & 0xf];
    return name;
  }
  static bool Allocator(uintptr_t pc) {
    for (const auto& entry : kCachedNames) {
      if (entry.pc == pc) return entry.allocator;
    }
    return false;
  }
  std::vector<std::pair<const ProfileStackTrace*, int>> batches;
};

// A trace over frames it owns.
struct OwnedTrace {
  std::vector<JVMPI_CallFrame> frames;
  JVMPI_CallTrace trace{};
};

struct ModelSample {
  std::vector<LocationKey> locations;
  int64_t count = 0;
  int64_t metric = 0;
  std::vector<SampleLabel> labels;
};

class Model {
 public:
  Model(Kind kind, bool cache, bool jvmti, const std::vector<std::unique_ptr<Method>>& methods)
      : kind_(kind), cache_(cache), jvmti_(jvmti), methods_(methods) {}

  void AddTrace(const ProfileStackTrace& trace, int64_t count) {
    const std::string key = TraceKey(trace);
    auto [it, inserted] = index_.try_emplace(key, samples.size());
    if (!inserted) {
      samples[it->second].count += count;
      samples[it->second].metric += trace.metric_value;
      return;
    }
    ModelSample sample;
    sample.count = count;
    sample.metric = trace.metric_value;
    sample.labels = trace.trace_and_labels.labels;
    const JVMPI_CallTrace& t = *trace.trace_and_labels.trace;
    int first = 0;
    if (kind_ == Kind::kHeap) {
      while (first < t.num_frames && t.frames[first].lineno == kNativeFrameLineNumber) ++first;
      if (first == t.num_frames) first = 0;
    }
    for (int i = first; i < t.num_frames; ++i) AddFrame(t.frames[i], &sample);
    if (sample.locations.empty()) {
      sample.locations.push_back(Add(LocationOf("", "[No stack trace]", "", 0, 0, 0)));
    }
    samples.push_back(std::move(sample));
  }

  void AddArtificial(const std::string& name, int64_t count, int64_t value) {
    ModelSample sample;
    sample.count = count;
    sample.metric = value;
    sample.locations.push_back(Add(LocationOf(name, name, "", 0, -1, 0)));
    samples.push_back(std::move(sample));
  }

  const Described& Expected(const LocationKey& key) const { return locations_.at(key); }

  std::vector<ModelSample> samples;

 private:
  static std::string TraceKey(const ProfileStackTrace& trace) {
    const JVMPI_CallTrace& t = *trace.trace_and_labels.trace;
    std::string key = std::to_string(t.num_frames) + ";";
    for (int i = 0; i < t.num_frames; ++i) {
      key += std::to_string(t.frames[i].lineno) + "@" +
             std::to_string(reinterpret_cast<uintptr_t>(t.frames[i].method_id)) + ";";
    }
    for (const SampleLabel& l : trace.trace_and_labels.labels) {
      key += "|" + core::CHexEscape(l.key) + "=";
      key += l.has_str ? "s" + core::CHexEscape(l.str)
                       : "n" + std::to_string(l.num) + " " + core::CHexEscape(l.num_unit);
    }
    return key;
  }

  LocationKey Add(const std::pair<LocationKey, Described>& location) {
    locations_.try_emplace(location.first, location.second);
    return location.first;
  }

  std::pair<LocationKey, Described> JavaLocation(jmethodID id, int64_t bci) {
    if (id == nullptr) return LocationOf("", "[Unknown method]", "", 0, 0, 0);
    const Method* method = nullptr;
    for (const auto& m : methods_) {
      if (m->fake.id() == id) method = m.get();
    }
    CHECK(method != nullptr) << "a frame of no method of the input";
    if (!jvmti_) {
      return LocationOf("UnknownClass", "UnknownClass.UnknownMethod", "UnknownFile", 0, -1, 0,
                        true);
    }
    const auto& named = kMethods[method->table];
    return LocationOf(named.class_name, named.full_name, named.source_file,
                      LineOf(method->fake, 0), LineOf(method->fake, bci), 0, true);
  }

  // The generated code holding `pc`: a compiled method's index, the name, or nothing.
  static std::optional<std::pair<int, std::string>> GeneratedOwner(uintptr_t pc) {
    for (int i = 0; i < 2; ++i) {
      if (pc >= kCompiledStart[i] && pc - kCompiledStart[i] < kCompiledBytes) {
        return std::make_pair(i, std::string());
      }
    }
    if (pc >= kInterpreterStart && pc - kInterpreterStart < kInterpreterBytes) {
      return std::make_pair(-1, std::string(GeneratedCode::kInterpreterName));
    }
    if (pc >= kStubStart && pc - kStubStart < kStubBytes) {
      return std::make_pair(-1, std::string(kStubName));
    }
    return std::nullopt;
  }

  void AddFrame(const JVMPI_CallFrame& frame, ModelSample* sample) {
    if (frame.lineno != kNativeFrameLineNumber) {
      sample->locations.push_back(Add(JavaLocation(frame.method_id, frame.lineno)));
      return;
    }
    const uintptr_t pc = reinterpret_cast<uintptr_t>(frame.method_id);
    const int64_t address = static_cast<int64_t>(pc);
    std::optional<std::pair<int, std::string>> owner = GeneratedOwner(pc);
    if (!owner) owner = GeneratedOwner(pc - 1);
    if (owner && owner->first >= 0) {
      sample->locations.push_back(Add(JavaLocation(methods_[owner->first]->fake.id(), -1)));
      return;
    }
    if (owner) {
      const std::string name = owner->second == GeneratedCode::kInterpreterName
                                   ? std::string("[Interpreted Java frame]")
                                   : "[JVM code: " + owner->second + "]";
      sample->locations.push_back(Add(LocationOf("", name, "", 0, 0, address)));
      return;
    }
    if (!cache_) {
      sample->locations.push_back(
          Add(LocationOf("", "[Unknown non-Java frame]", "", 0, 0, address)));
      return;
    }
    if (kind_ == Kind::kNativeHeap && TableFrameCache::Allocator(pc)) return;
    sample->locations.push_back(
        Add(LocationOf("", TableFrameCache::Name(pc), "lib.cc", 1, 2, address)));
  }

  Kind kind_;
  bool cache_;
  bool jvmti_;
  const std::vector<std::unique_ptr<Method>>& methods_;
  std::map<std::string, size_t> index_;
  std::map<LocationKey, Described> locations_;
};

// The input's program counters.
uintptr_t NativePc(Choices* choices) {
  static constexpr uintptr_t kFixed[] = {
      0, 1, 4096, 8192,
      kInterpreterStart, kInterpreterStart + 0x10, kInterpreterStart + kInterpreterBytes - 1,
      kStubStart, kStubStart + 0x10, kStubStart + kStubBytes, kStubStart + kStubBytes + 1,
      kCompiledStart[0], kCompiledStart[0] + 0x10, kCompiledStart[1], kCompiledStart[1] + 0x7f,
      kCompiledStart[1] + kCompiledBytes, kCompiledStart[1] + kCompiledBytes + 1,
      kCodeBase + 0x3000, 0xffffffffff600000, uintptr_t{1} << 63};
  constexpr size_t kFixedCount = sizeof(kFixed) / sizeof(kFixed[0]);
  constexpr size_t kCachedCount = sizeof(kCachedNames) / sizeof(kCachedNames[0]);
  const size_t choice = choices->Next() % (kFixedCount + kCachedCount + 2);
  if (choice < kFixedCount) return kFixed[choice];
  if (choice < kFixedCount + kCachedCount) return kCachedNames[choice - kFixedCount].pc;
  if (choice == kFixedCount + kCachedCount) {
    // Around the ends of a mapping: the stored address (one less) at start - 1, start,
    // limit - 1, limit or limit + 1.
    const auto& mappings = ImageMappings();
    const auto& [start, limit] = mappings[choices->Next() % mappings.size()];
    const uint64_t stored[] = {start - 1, start, limit - 1, limit, limit + 1};
    return static_cast<uintptr_t>(stored[choices->Next() % 5] + 1);
  }
  return static_cast<uintptr_t>(choices->Next64());
}

JVMPI_CallFrame Frame(Choices* choices, const std::vector<std::unique_ptr<Method>>& methods) {
  const uint8_t kind = choices->Next();
  if (kind % 2 == 0) {
    return JVMPI_CallFrame{kNativeFrameLineNumber,
                           reinterpret_cast<jmethodID>(NativePc(choices))};
  }
  const int which = (kind >> 1) % (kProfileFuzzMethods + 1);
  const jmethodID id = which < kProfileFuzzMethods ? methods[which]->fake.id() : nullptr;
  // The top byte values: the garbage collector's fake frame (-1), the walker's mark of a native
  // method (-3), the largest index.
  static constexpr jint kSpecialIndexes[] = {-1, -3, 0x7fffffff};
  const uint8_t bci = choices->Next();
  return JVMPI_CallFrame{bci >= 0xfd ? kSpecialIndexes[0xff - bci] : static_cast<jint>(bci), id};
}

std::vector<SampleLabel> Labels(Choices* choices) {
  static constexpr const char* kKeys[] = {"x", "y", "", "thread"};
  static constexpr const char* kUnits[] = {"unit", "", "bytes"};
  std::vector<SampleLabel> labels;
  const int n = choices->Next() % (kProfileFuzzMaxLabels + 1);
  for (int i = 0; i < n; ++i) {
    const uint8_t head = choices->Next();
    const char* key = kKeys[(head >> 1) % 4];
    const int64_t value = static_cast<int8_t>(choices->Next());
    if (head % 2 == 0) {
      vornel::javaprofiler::TraceAndLabels t;
      t.AddLabel(key, value, kUnits[(head >> 3) % 3]);
      labels.push_back(t.labels[0]);
    } else {
      SampleLabel label;
      label.key = key;
      label.str = std::to_string(value % 3);
      label.has_str = true;
      // Fields of the other kind that equality and the profile must ignore.
      label.num = value;
      label.num_unit = kUnits[(head >> 3) % 3];
      labels.push_back(std::move(label));
    }
  }
  return labels;
}

std::string Describe(const Profile& p, uint64_t location_id) {
  const Location& l = p.location(static_cast<int>(location_id - 1));
  CHECK(l.line_size() == 1) << "location " << location_id << " has " << l.line_size() << " lines";
  const auto& f = p.function(static_cast<int>(l.line(0).function_id() - 1));
  Described d;
  d.function_name = p.string_table(static_cast<int>(f.name()));
  d.system_name = p.string_table(static_cast<int>(f.system_name()));
  d.file = p.string_table(static_cast<int>(f.filename()));
  d.start_line = f.start_line();
  d.line = l.line(0).line();
  d.address = l.address();
  return d.Text();
}

void CheckString(const Profile& p, int64_t index, const char* what, const std::string& input) {
  CHECK(index >= 0 && index < p.string_table_size())
      << input << ": " << what << " names string " << index << " of " << p.string_table_size();
}

// The profile's own consistency: ids, references, strings, mappings.
void CheckStructure(const Profile& p, const std::string& input) {
  CHECK(vurevured::profiles::Builder::CheckValid(p)) << input << ": the profile is not valid";
  CHECK(p.string_table_size() > 0 && p.string_table(0).empty())
      << input << ": the string table does not start with \"\"";
  std::set<std::string> strings;
  for (const std::string& s : p.string_table()) {
    CHECK(strings.insert(s).second) << input << ": the string " << core::CHexEscape(s)
                                    << " is in the table twice";
  }
  for (const auto& t : p.sample_type()) {
    CheckString(p, t.type(), "a sample type", input);
    CheckString(p, t.unit(), "a sample unit", input);
  }
  CheckString(p, p.default_sample_type(), "the default sample type", input);
  CheckString(p, p.period_type().type(), "the period type", input);
  CheckString(p, p.period_type().unit(), "the period unit", input);
  std::set<std::tuple<int64_t, int64_t, int64_t, int64_t>> function_keys;
  for (int i = 0; i < p.function_size(); ++i) {
    const auto& f = p.function(i);
    CHECK(f.id() == static_cast<uint64_t>(i) + 1)
        << input << ": function " << i << " has the id " << f.id();
    CheckString(p, f.name(), "a function name", input);
    CheckString(p, f.system_name(), "a function's system name", input);
    CheckString(p, f.filename(), "a function's file", input);
    CHECK(function_keys.emplace(f.name(), f.system_name(), f.filename(), f.start_line()).second)
        << input << ": function " << f.id() << " is there twice";
  }
  std::set<uint64_t> mapping_ids;
  for (const auto& m : p.mapping()) {
    CHECK(m.id() != 0 && mapping_ids.insert(m.id()).second)
        << input << ": mapping id " << m.id();
    CheckString(p, m.filename(), "a mapping's file", input);
    CheckString(p, m.build_id(), "a mapping's build id", input);
  }
  for (int i = 0; i < p.location_size(); ++i) {
    const Location& l = p.location(i);
    CHECK(l.id() == static_cast<uint64_t>(i) + 1)
        << input << ": location " << i << " has the id " << l.id();
    for (const auto& line : l.line()) {
      CHECK(line.function_id() >= 1 &&
            line.function_id() <= static_cast<uint64_t>(p.function_size()))
          << input << ": location " << l.id() << " names function " << line.function_id();
    }
    // A mapping's limit counts as inside it, as the profile builder's own tests have it.
    const vurevured::profiles::Mapping* holder = nullptr;
    for (const auto& m : p.mapping()) {
      if (l.address() >= m.memory_start() && l.address() <= m.memory_limit()) holder = &m;
    }
    if (l.mapping_id() != 0) {
      const vurevured::profiles::Mapping* named = nullptr;
      for (const auto& m : p.mapping()) {
        if (m.id() == l.mapping_id()) named = &m;
      }
      CHECK(named != nullptr && l.address() >= named->memory_start() &&
            l.address() <= named->memory_limit())
          << input << ": location " << l.id() << " at " << l.address() << " has the mapping "
          << l.mapping_id() << ", which does not hold it";
    } else {
      CHECK(l.address() == 0 || holder == nullptr)
          << input << ": location " << l.id() << " at " << l.address()
          << " has no mapping, though mapping " << holder->id() << " [" << holder->memory_start()
          << ", " << holder->memory_limit() << ") holds it";
    }
  }
  for (const auto& s : p.sample()) {
    for (uint64_t id : s.location_id()) {
      CHECK(id >= 1 && id <= static_cast<uint64_t>(p.location_size()))
          << input << ": a sample names location " << id << " of " << p.location_size();
    }
    for (const auto& l : s.label()) {
      CheckString(p, l.key(), "a label key", input);
      CheckString(p, l.str(), "a label text", input);
      CheckString(p, l.num_unit(), "a label unit", input);
    }
  }
}

// The values CreateProto should give for a sample's summed count and metric, and how far a
// value may be from them.
struct FinishedValues {
  long double count;
  long double metric;
  long double relative_error;
  long double absolute_error;
};

FinishedValues Finished(Kind kind, int64_t rate, int64_t count, int64_t metric) {
  const long double c = static_cast<long double>(count);
  const long double m = static_cast<long double>(metric);
  const long double r = static_cast<long double>(rate);
  // Products rounded to doubles.
  if (kind == Kind::kContention) return {c * r, m * r, 0x1p-52L, 0};
  if ((kind == Kind::kHeap || kind == Kind::kNativeHeap) && rate > 1 && count > 0 &&
      metric > 0) {
    // The factor 1/(1-exp(-x)) is computed in doubles: 1 - exp(-x) is off by up to about two
    // units in the last place of 1, which is a large part of it when the average is tiny next to
    // the rate. The values are rounded to integers.
    const long double x = (m / c) / r;
    const long double factor = -1 / std::expm1(-x);
    return {c * factor, m * factor, 1e-9L + 0x1p-51L / x, 1};
  }
  return {c, m, 0, 0};
}

bool Near(int64_t actual, long double expected, const FinishedValues& finished) {
  const long double difference = std::fabs(static_cast<long double>(actual) - expected);
  return difference <= finished.absolute_error + finished.relative_error * std::fabs(expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Choices choices(data, size);
  const uint8_t head = choices.Next();
  const Kind kind = static_cast<Kind>(head & 3);
  const bool with_cache = (head & 4) != 0;
  const bool with_jvmti = (head & 8) == 0;
  constexpr size_t kRateCount = sizeof(kProfileFuzzRates) / sizeof(kProfileFuzzRates[0]);
  const int64_t rate = kProfileFuzzRates[choices.Next() % kRateCount];
  const int64_t duration = choices.Next();
  const std::string input = "input " + core::CHexEscape(std::string_view(
                                           reinterpret_cast<const char*>(data), size));

  FakeJvmti fake;
  std::vector<std::unique_ptr<Method>> methods;
  for (int i = 0; i < kProfileFuzzMethods; ++i) {
    auto method = std::make_unique<Method>();
    method->table = choices.Next() % (sizeof(kMethods) / sizeof(kMethods[0]));
    const auto& named = kMethods[method->table];
    method->fake.class_signature = named.class_signature;
    method->fake.source_file = named.source_file;
    method->fake.name = named.name;
    method->fake.signature = named.signature;
    const int entries = choices.Next() % (kProfileFuzzMaxLineEntries + 1);
    jlocation start = 0;
    for (int e = 0; e < entries; ++e) {
      method->fake.lines.push_back(
          jvmtiLineNumberEntry{start, static_cast<jint>(static_cast<int8_t>(choices.Next()))});
      start += 1 + choices.Next() % 8;
    }
    methods.push_back(std::move(method));
  }
  GeneratedCode::Clear();
  GeneratedCode::AddNamedCode(GeneratedCode::kInterpreterName,
                              reinterpret_cast<const void*>(kInterpreterStart), kInterpreterBytes);
  GeneratedCode::AddNamedCode(kStubName, reinterpret_cast<const void*>(kStubStart), kStubBytes);
  for (int i = 0; i < 2; ++i) {
    GeneratedCode::AddCompiledMethod(methods[i]->fake.id(),
                                     reinterpret_cast<const void*>(kCompiledStart[i]),
                                     kCompiledBytes);
  }

  TableFrameCache cache;
  ProfileFrameCache* cache_pointer = with_cache ? &cache : nullptr;
  JNIEnv* jni = with_jvmti ? fake.jni() : nullptr;
  jvmtiEnv* jvmti = with_jvmti ? fake.jvmti() : nullptr;
  std::unique_ptr<ProfileProtoBuilder> builder;
  switch (kind) {
    case Kind::kHeap:
      builder = ProfileProtoBuilder::ForHeap(jni, jvmti, rate, cache_pointer);
      break;
    case Kind::kNativeHeap:
      builder = std::make_unique<NativeHeapProfileProtoBuilder>(jni, jvmti, rate, cache_pointer);
      break;
    case Kind::kCpu:
      builder =
          std::make_unique<CpuProfileProtoBuilder>(jni, jvmti, duration, rate, cache_pointer);
      break;
    case Kind::kContention:
      builder = std::make_unique<ContentionProfileProtoBuilder>(jni, jvmti, duration, rate,
                                                                cache_pointer);
      break;
  }
  Model model(kind, with_cache, with_jvmti, methods);

  // Traces stay where they are until the profile is made: the builder keeps pointers to them.
  std::deque<OwnedTrace> traces;
  std::deque<std::vector<ProfileStackTrace>> batches;
  std::vector<std::pair<const ProfileStackTrace*, int>> expected_batches;
  for (int op = 0; op < kProfileFuzzMaxOperations && !choices.Done(); ++op) {
    const uint8_t what = choices.Next();
    switch (what % 8) {
      case 0: case 1: case 2: case 3: case 6: {
        const bool with_counts = what % 2 == 1;
        const int n = what % 8 == 6 ? 1 : 1 + choices.Next() % kProfileFuzzMaxBatch;
        std::vector<ProfileStackTrace>& batch = batches.emplace_back();
        std::vector<int64_t> counts;
        for (int i = 0; i < n; ++i) {
          const uint8_t form = choices.Next();
          JVMPI_CallTrace* call_trace = nullptr;
          if (form % 4 == 0 && !traces.empty()) {
            call_trace = &traces[choices.Next() % traces.size()].trace;  // the same trace again
          } else {
            OwnedTrace& owned = traces.emplace_back();
            if (form % 4 == 1 && traces.size() > 1) {  // an equal copy
              const OwnedTrace& earlier = traces[choices.Next() % (traces.size() - 1)];
              owned.frames = earlier.frames;
              owned.trace.num_frames = earlier.trace.num_frames;
            } else if (form % 4 == 2 && choices.Next() % 4 == 0) {  // a walker's error code
              owned.trace.num_frames = -static_cast<jint>(choices.Next() % 10);
            } else {
              const int depth = what % 8 == 6
                                    ? static_cast<int>(choices.Bounded(kProfileFuzzMaxDeepFrames))
                                    : choices.Next() % (kProfileFuzzMaxFrames + 1);
              // Deep traces repeat a pattern of up to eight frames.
              std::vector<JVMPI_CallFrame> pattern;
              const int pattern_size = std::min(depth, kProfileFuzzMaxFrames);
              for (int f = 0; f < pattern_size; ++f) pattern.push_back(Frame(&choices, methods));
              for (int f = 0; f < depth; ++f) owned.frames.push_back(pattern[f % pattern_size]);
              owned.trace.num_frames = depth;
            }
            owned.trace.frames = owned.frames.empty() ? nullptr : owned.frames.data();
            call_trace = &owned.trace;
          }
          ProfileStackTrace& stack = batch.emplace_back();
          stack.metric_value = choices.Bounded(kProfileFuzzMaxMetric);
          stack.trace_and_labels.trace = call_trace;
          stack.trace_and_labels.labels = Labels(&choices);
          counts.push_back(with_counts ? choices.Bounded(kProfileFuzzMaxCount) : 1);
        }
        if (with_counts) {
          builder->AddTraces(batch.data(), counts.data(), n);
        } else {
          builder->AddTraces(batch.data(), n);
        }
        expected_batches.emplace_back(batch.data(), n);
        for (int i = 0; i < n; ++i) model.AddTrace(batch[i], counts[i]);
        break;
      }
      case 4: case 5: {
        constexpr size_t kNameCount = sizeof(kArtificialNames) / sizeof(kArtificialNames[0]);
        const size_t which = choices.Next() % kNameCount;
        const std::string name = which + 1 < kNameCount ? std::string(kArtificialNames[which])
                                                        : choices.Text(kProfileFuzzMaxNameBytes);
        const int64_t count = choices.Bounded(kProfileFuzzMaxArtificialCount);
        if (what % 8 == 4) {
          const int64_t sampling_rate = kProfileFuzzRates[choices.Next() % kRateCount];
          builder->AddArtificialTrace(name, count, sampling_rate);
          model.AddArtificial(name, count, count * sampling_rate);
        } else {
          const int64_t value = choices.Bounded(kProfileFuzzMaxMetric);
          builder->AddArtificialSample(name, count, value);
          model.AddArtificial(name, count, value);
        }
        break;
      }
      default:
        break;
    }
  }

  const std::unique_ptr<Profile> profile = builder->CreateProto();
  CHECK(profile != nullptr) << input << ": no profile";
  const Profile& p = *profile;
  CheckStructure(p, input);
  if (with_cache) {
    CHECK(cache.batches == expected_batches)
        << input << ": the frame cache saw " << cache.batches.size() << " batches of "
        << expected_batches.size();
  }
  CHECK(fake.allocated == fake.deallocated)
      << input << ": " << fake.allocated << " JVMTI blocks handed out, " << fake.deallocated
      << " released";
  CHECK(p.sample_type_size() == 2) << input << ": " << p.sample_type_size() << " sample types";
  if (kind == Kind::kCpu || kind == Kind::kContention) {
    CHECK(p.period() == rate && p.duration_nanos() == duration)
        << input << ": period " << p.period() << ", duration " << p.duration_nanos();
  }
  CHECK((p.mapping_size() == 0) == (kind == Kind::kContention))
      << input << ": " << p.mapping_size() << " mappings";

  CHECK(p.sample_size() == static_cast<int>(model.samples.size()))
      << input << ": " << p.sample_size() << " samples, expected " << model.samples.size();
  std::map<LocationKey, uint64_t> id_of_key;
  std::map<uint64_t, LocationKey> key_of_id;
  for (int i = 0; i < p.sample_size(); ++i) {
    const auto& s = p.sample(i);
    const ModelSample& m = model.samples[static_cast<size_t>(i)];
    CHECK(s.value_size() == 2) << input << ": sample " << i << " has " << s.value_size()
                               << " values";
    const FinishedValues finished = Finished(kind, rate, m.count, m.metric);
    const long double count = finished.count;
    const long double metric = finished.metric;
    CHECK(Near(s.value(0), count, finished) && Near(s.value(1), metric, finished))
        << input << ": sample " << i << " has the values " << s.value(0) << ", " << s.value(1)
        << ", expected about " << static_cast<double>(count) << ", "
        << static_cast<double>(metric) << " (summed " << m.count << ", " << m.metric
        << ", rate " << rate << ")";
    CHECK(s.location_id_size() == static_cast<int>(m.locations.size()))
        << input << ": sample " << i << " has " << s.location_id_size() << " locations, expected "
        << m.locations.size();
    for (int j = 0; j < s.location_id_size(); ++j) {
      const uint64_t id = s.location_id(j);
      const LocationKey& key = m.locations[static_cast<size_t>(j)];
      const std::string described = Describe(p, id);
      const std::string expected = model.Expected(key).Text();
      CHECK(described == expected) << input << ": sample " << i << " frame " << j
                                   << " is at " << described << ", expected " << expected;
      const auto [by_key, new_key] = id_of_key.try_emplace(key, id);
      const auto [by_id, new_id] = key_of_id.try_emplace(id, key);
      CHECK(by_key->second == id && by_id->second == key)
          << input << ": sample " << i << " frame " << j << " at " << described
          << ": location " << id << " against " << by_key->second
          << " (one location per class, function, file, line and address)";
    }
    CHECK(s.label_size() == static_cast<int>(m.labels.size()))
        << input << ": sample " << i << " has " << s.label_size() << " labels";
    for (int j = 0; j < s.label_size(); ++j) {
      const auto& l = s.label(j);
      const SampleLabel& e = m.labels[static_cast<size_t>(j)];
      const bool same =
          p.string_table(static_cast<int>(l.key())) == e.key &&
          (e.has_str ? p.string_table(static_cast<int>(l.str())) == e.str && l.num() == 0 &&
                           l.num_unit() == 0
                     : l.str() == 0 && l.num() == e.num &&
                           p.string_table(static_cast<int>(l.num_unit())) == e.num_unit);
      CHECK(same) << input << ": sample " << i << " label " << j << " is key "
                  << core::CHexEscape(p.string_table(static_cast<int>(l.key()))) << " str "
                  << l.str() << " num " << l.num() << " unit " << l.num_unit();
    }
  }
  // Every location is used by a sample.
  CHECK(key_of_id.size() == static_cast<size_t>(p.location_size()))
      << input << ": " << p.location_size() << " locations, " << key_of_id.size() << " used";
  GeneratedCode::Clear();
  return 0;
}
