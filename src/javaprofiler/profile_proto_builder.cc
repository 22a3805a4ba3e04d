/*
 * Turns call traces into a pprof profile that is filled in place. AddTraces sends each trace to
 * AddTrace, which either adds to the sample of an equal trace or appends a sample and resolves its
 * frames one by one, as Java or native code, into location ids. Resolved frames share locations
 * through LocationBuilder, and builder_ holds the one profile that these parts write to, so
 * samples and locations are remembered by index. The values stay plain sums until CreateProto,
 * where the builder's kind decides on scaling. That call gives the profile away, so it must come
 * last.
 */
#include "javaprofiler/profile_proto_builder.h"

#include <cmath>

#include "core/container/hash.h"
#include "javaprofiler/generated_code.h"
#include "pcmalloc/profile_drop_frames.h"

namespace vornel {
namespace javaprofiler {

using vurevured::profiles::Location;
using vurevured::profiles::Profile;
using vurevured::profiles::Sample;

namespace {

// AddTrace uses this name for a sample that ended up with no location.
constexpr char kNoStackName[] = "[No stack trace]";
// A frame in the interpreter found by a native walk: Java code whose method the walk cannot tell.
constexpr char kInterpretedFrameName[] = "[Interpreted Java frame]";
// The bytecode index of a compiled frame found by a native walk: not known.
constexpr jint kUnknownBytecodeIndex = -1;

// The leading bar matters: this text is appended to the allocator's own list of names, and without
// it the last name there and the first one here would fuse into one alternative.
constexpr char kNativeHeapSkipFrames[] =
    "|MallocHook::InvokeSampledNewHook(Slow)?|SampleifyAllocation|"
    "NativeHeapzJvmFunctions::MallocHookFromPcMalloc";

// A frame is dropped when one of the pattern's names is its whole name, after the scopes that
// qualify it and before its parameter list: a name that merely holds one ("do_malloc",
// "Arena::Amalloc", "Java_Buffer_reallocate") is the program's or the JVM's own code.
std::string WholeNamePattern(const std::string& names) {
  // The names get a group of their own so that their bars do not split the whole pattern. With a
  // full match, "a::SampleifyAllocation(int)" fits and "SampleifyAllocationX" does not.
  return "(.*::)?(" + names + ")(\\(.*)?";
}

}  // namespace

// HashedTrace hashes the same fields that are compared here; a change to one must be made in the
// other, or equal keys would get different hashes.
bool SampleLabel::operator==(const SampleLabel& other) const {
  if (key != other.key || has_str != other.has_str) return false;
  return has_str ? str == other.str : num == other.num && num_unit == other.num_unit;
}

// `has_str` keeps its default of false, which marks the label as a number. Order counts: the same
// labels added in another order make a different key and so a separate sample.
void TraceAndLabels::AddLabel(const char* key, int64_t value, const char* unit) {
  SampleLabel label;
  label.key = key;
  label.num = value;
  label.num_unit = unit;
  labels.push_back(std::move(label));
}

// `start_line` and `java_method` are not part of the lookup key, so the first call for a key
// settles them and later calls get that location unchanged.
Location* LocationBuilder::LocationFor(const std::string& class_name,
                                       const std::string& function_name,
                                       const std::string& file_name, int start_line,
                                       int line_number, int64_t address, bool java_method) {
  // For example, 0x1001 is stored as 0x1000. Zero means no address and stays 0, so it cannot wrap
  // to a huge unsigned value.
  const int64_t stored_address = address > 0 ? address - 1 : 0;
  Profile* profile = builder_->profile();
  // The map stores the index that the new location is about to get. The code below must therefore
  // add exactly one location, and nothing may add another one in between.
  auto [it, inserted] = locations_.try_emplace(
      LocationInfo(class_name, function_name, file_name, line_number, stored_address),
      profile->location_size());
  if (!inserted) return profile->mutable_location(it->second);
  std::string simplified = function_name;
  SimplifyFunctionName(&simplified);
  const std::string system_name =
      java_method && simplified == function_name ? std::string() : function_name;
  const int64_t function_id = builder_->FunctionId(simplified.c_str(), system_name.c_str(),
                                                   file_name.c_str(), start_line);
  Location* location = profile->add_location();
  // The size is taken after adding, so index 0 gets id 1. Ids thus never are 0, which AddJavaInfo
  // relies on as its mark for "not resolved yet".
  location->set_id(profile->location_size());
  location->set_address(static_cast<uint64_t>(stored_address));
  vurevured::profiles::Line* line = location->add_line();
  line->set_function_id(function_id);
  line->set_line(line_number);
  return location;
}

ProfileProtoBuilder::ProfileProtoBuilder(JNIEnv* jni, jvmtiEnv* jvmti, ProfileFrameCache* cache,
                                         int64_t sampling_rate, const SampleType& count_type,
                                         const SampleType& metric_type)
    : sampling_rate_(sampling_rate),
      jni_(jni),
      jvmti_(jvmti),
      cache_(cache),
      location_builder_(&builder_) {
  Profile* profile = builder_.profile();
  // The order fixes the meaning of the sample values: value 0 is the count and value 1 the metric.
  // AddTrace and the scaling code address them by these positions.
  for (const SampleType* type : {&count_type, &metric_type}) {
    vurevured::profiles::ValueType* value_type = profile->add_sample_type();
    value_type->set_type(builder_.StringId(type->first.c_str()));
    value_type->set_unit(builder_.StringId(type->second.c_str()));
  }
  // Names and units are stored as indexes into the profile's string table, hence the StringId
  // calls. The metric is both the default type shown and the unit of the period; the period's
  // value is left to the derived constructors.
  profile->set_default_sample_type(builder_.StringId(metric_type.first.c_str()));
  profile->mutable_period_type()->set_type(builder_.StringId(metric_type.first.c_str()));
  profile->mutable_period_type()->set_unit(builder_.StringId(metric_type.second.c_str()));
}

std::unique_ptr<ProfileProtoBuilder> ProfileProtoBuilder::ForHeap(JNIEnv* jni, jvmtiEnv* jvmti,
                                                                  int64_t sampling_rate,
                                                                  ProfileFrameCache* cache) {
  return std::make_unique<HeapProfileProtoBuilder>(jni, jvmti, sampling_rate, cache);
}

// The cache sees the whole batch before the first frame is looked up. A null cache is allowed:
// native frames outside generated code then get a placeholder.
void ProfileProtoBuilder::AddTraces(const ProfileStackTrace* traces, int num_traces) {
  if (cache_ != nullptr) cache_->ProcessTraces(traces, num_traces);
  for (int i = 0; i < num_traces; ++i) AddTrace(traces[i], 1);
}

// counts[i] affects only the count. The metric value must already be the total for those
// occurrences: a new trace with count 3 and metric 1500 gives the values 3 and 1500, not 4500.
void ProfileProtoBuilder::AddTraces(const ProfileStackTrace* traces, const int64_t* counts,
                                    int num_traces) {
  if (cache_ != nullptr) cache_->ProcessTraces(traces, num_traces);
  for (int i = 0; i < num_traces; ++i) AddTrace(traces[i], counts[i]);
}

void ProfileProtoBuilder::AddArtificialTrace(const std::string& name, int64_t count,
                                             int64_t sampling_rate) {
  AddArtificialSample(name, count, count * sampling_rate);
}

// The sample is not entered in `samples_`, so each call appends a new one, even for a repeated
// name; only the location is shared. CreateProto later scales it like the other samples of the
// profile.
void ProfileProtoBuilder::AddArtificialSample(const std::string& name, int64_t count,
                                              int64_t value) {
  const Location* location = location_builder_.LocationFor(name, name, "", 0, -1, 0);
  const uint64_t location_id = location->id();
  Sample* sample = builder_.profile()->add_sample();
  sample->add_location_id(location_id);
  sample->add_value(count);
  sample->add_value(value);
}

bool ProfileProtoBuilder::SkipFrame(const std::string&) const { return false; }

void ProfileProtoBuilder::AddTrace(const ProfileStackTrace& trace, int64_t count) {
  Profile* profile = builder_.profile();
  const TraceAndLabels& key = trace.trace_and_labels;
  // The map's copy of the key holds the trace pointer, not the frames. Later lookups compare
  // through that pointer, so the frames must not change or be freed while traces are still being
  // added.
  auto [it, inserted] = samples_.try_emplace(key, profile->sample_size());
  if (!inserted) {
    Sample* sample = profile->mutable_sample(it->second);
    sample->set_value(0, sample->value(0) + count);
    sample->set_value(1, sample->value(1) + trace.metric_value);
    return;
  }
  // Samples are reached by index: resolving frames may add to the profile.
  const int index = profile->sample_size();
  profile->add_sample();
  {
    Sample* sample = profile->mutable_sample(index);
    for (const SampleLabel& label : key.labels) {
      vurevured::profiles::Label* out = sample->add_label();
      out->set_key(builder_.StringId(label.key.c_str()));
      if (label.has_str) {
        out->set_str(builder_.StringId(label.str.c_str()));
      } else {
        out->set_num(label.num);
        out->set_num_unit(builder_.StringId(label.num_unit.c_str()));
      }
    }
    sample->add_value(count);
    sample->add_value(trace.metric_value);
  }
  const JVMPI_CallTrace& call_trace = *key.trace;
  // `i` counts from the start of the original trace. If leading frames were skipped, the first one
  // kept has i > 0 and is rightly treated as a return address.
  for (int i = SkipTopNativeFrames(call_trace); i < call_trace.num_frames; ++i) {
    const JVMPI_CallFrame& frame = call_trace.frames[i];
    // `lineno` doubles as the kind of the frame. With this marker `method_id` holds a program
    // counter; otherwise it is a real method id and `lineno` a bytecode index.
    if (frame.lineno == kNativeFrameLineNumber) {
      AddNativeInfo(frame, /*return_address=*/i > 0, profile->mutable_sample(index));
    } else {
      AddJavaInfo(frame, profile->mutable_sample(index));
    }
  }
  // A sample without frames keeps its values under a name that says so.
  if (profile->sample(index).location_id_size() == 0) {
    // Reached when the trace has no frames or when SkipFrame dropped all of them.
    const uint64_t id = location_builder_.LocationFor("", kNoStackName, "", 0, 0, 0)->id();
    profile->mutable_sample(index)->add_location_id(id);
  }
}

void ProfileProtoBuilder::AddJavaInfo(const JVMPI_CallFrame& frame, Sample* sample) {
  if (frame.method_id == nullptr) {
    sample->add_location_id(
        location_builder_.LocationFor("", "[Unknown method]", "", 0, 0, 0)->id());
    return;
  }
  MethodInfo* method = Method(frame.method_id);
  // JVMTI is asked for a line only the first time a bytecode index of the method is seen. Two
  // indexes on the same line still end in one location, because LocationFor's key holds the line
  // and the address is 0 for Java frames.
  int64_t location_id = method->Location(frame.lineno);
  if (location_id == 0) {
    const int32_t line = GetLineNumber(jvmti_, frame.method_id, frame.lineno);
    location_id =
        static_cast<int64_t>(location_builder_
                                 .LocationFor(method->class_name(), method->method_name(),
                                              method->file_name(), method->start_line(), line, 0,
                                              /*java_method=*/true)
                                 ->id());
    method->AddLocation(frame.lineno, location_id);
  }
  sample->add_location_id(static_cast<uint64_t>(location_id));
}

// Tries the exact address first and the byte before it second, so an address that lies in known
// code is never credited to a neighbour that ends there.
bool ProfileProtoBuilder::AddGeneratedCodeInfo(const JVMPI_CallFrame& frame, Sample* sample) {
  // The program counter as a number: a walk may end in a frame at address 0, where pointer
  // arithmetic would be undefined.
  const uintptr_t pc = reinterpret_cast<uintptr_t>(frame.method_id);
  GeneratedCode::Owner owner = GeneratedCode::Find(reinterpret_cast<const void*>(pc));
  // A caller's frame holds a return address, which may be just past the end of its code.
  if (owner.method == nullptr && owner.name.empty()) {
    // At address 0 the subtraction wraps to the highest address, which is well defined for an
    // unsigned number.
    owner = GeneratedCode::Find(reinterpret_cast<const void*>(pc - 1));
  }
  if (owner.method != nullptr) {
    // Without a known bytecode index, frames found this way in one method share a single location,
    // whatever their program counters.
    AddJavaInfo(JVMPI_CallFrame{kUnknownBytecodeIndex, owner.method}, sample);
    return true;
  }
  if (owner.name.empty()) return false;
  const std::string name = owner.name == GeneratedCode::kInterpreterName
                               ? std::string(kInterpretedFrameName)
                               : "[JVM code: " + owner.name + "]";
  // The program counter is part of the location, so two places in the same piece of code give two
  // locations with one function name.
  sample->add_location_id(
      location_builder_.LocationFor("", name, "", 0, 0, static_cast<int64_t>(pc))->id());
  return true;
}

// The order matters: generated code is recognised first, so its frames need no cache and are not
// subject to SkipFrame. Only frames that the cache resolves can be dropped.
void ProfileProtoBuilder::AddNativeInfo(const JVMPI_CallFrame& frame, bool return_address,
                                        Sample* sample) {
  if (AddGeneratedCodeInfo(frame, sample)) return;
  if (cache_ == nullptr) {
    // The address is kept, so different unknown frames remain different locations although they
    // share a name.
    sample->add_location_id(
        location_builder_
            .LocationFor("", "[Unknown non-Java frame]", "", 0, 0,
                         static_cast<int64_t>(reinterpret_cast<uintptr_t>(frame.method_id)))
            ->id());
    return;
  }
  if (SkipFrame(cache_->GetFunctionName(frame, return_address))) return;
  sample->add_location_id(cache_->GetLocation(frame, return_address, &location_builder_)->id());
}

// Looks a method up through JNI and JVMTI once and keeps the result. The map may move its slots as
// it grows, but the MethodInfo is on the heap, so the returned pointer stays valid as long as the
// builder.
MethodInfo* ProfileProtoBuilder::Method(jmethodID method_id) {
  std::unique_ptr<MethodInfo>& slot = methods_[method_id];
  if (slot != nullptr) return slot.get();
  std::string file_name, class_name, method_name, signature;
  int line = 0;
  // Bytecode index 0 makes `line` the line of the method's first instruction, which becomes the
  // start line of the function.
  GetStackFrameElements(jni_, jvmti_, JVMPI_CallFrame{0, method_id}, &file_name, &class_name,
                        &method_name, &signature, &line);
  FixMethodParameters(&signature);
  // The full name joins class, method and parameters, as in "com.example.Foo" + "." + "bar" +
  // "(int, java.lang.String)". The parameters keep overloads apart.
  slot = std::make_unique<MethodInfo>(class_name + "." + method_name + signature, class_name,
                                      file_name, line);
  return slot.get();
}

std::unique_ptr<Profile> ProfileProtoBuilder::CreateSampledProto() {
  builder_.AddCurrentMappings();
  builder_.Finalize();
  return builder_.ReleaseProfile();
}

std::unique_ptr<Profile> ProfileProtoBuilder::CreateUnsampledProto() {
  builder_.AddCurrentMappings();
  for (Sample& sample : *builder_.profile()->mutable_sample()) {
    const int64_t count = sample.value(0);
    const int64_t size = sample.value(1);
    double factor = 1;
    // The guards keep the formula defined: a zero count would divide by zero, and a zero size
    // would make the factor infinite. A rate of 1 or less means nothing was left out, so the
    // values stay.
    if (size > 0 && count > 0 && sampling_rate_ > 1) {
      const double average = static_cast<double>(size) / static_cast<double>(count);
      // An allocation of size s is sampled with probability 1 - exp(-s / rate), and the factor is
      // its inverse, using the sample's average size. For count 2, size 3000 and rate 1500 the
      // average is 1500 and the factor about 1.582, which gives 3 and 4746.
      factor = 1 / (1 - std::exp(-average / static_cast<double>(sampling_rate_)));
    }
    sample.set_value(0, std::llround(static_cast<double>(count) * factor));
    sample.set_value(1, std::llround(static_cast<double>(size) * factor));
  }
  builder_.Finalize();
  return builder_.ReleaseProfile();
}

namespace {

// Hashes what TraceEquals compares.
struct HashedTrace {
  // Borrowed for the length of one hash computation.
  const TraceAndLabels* key;

  template <typename H>
  friend H CoreHashValue(H state, const HashedTrace& hashed) {
    const JVMPI_CallTrace& trace = *hashed.key->trace;
    // The contents are hashed, not the trace's address, so equal stacks held in different buffers
    // meet in the same sample.
    state = H::combine(std::move(state), trace.num_frames);
    for (int i = 0; i < trace.num_frames; ++i) {
      state = H::combine(std::move(state), trace.frames[i].lineno,
                         reinterpret_cast<uintptr_t>(trace.frames[i].method_id));
    }
    for (const SampleLabel& label : hashed.key->labels) {
      state = H::combine(std::move(state), label.key, label.has_str);
      // Only the value that operator== looks at is hashed. A leftover number in a string label
      // would otherwise give equal keys different hashes.
      state = label.has_str ? H::combine(std::move(state), label.str)
                            : H::combine(std::move(state), label.num, label.num_unit);
    }
    return state;
  }
};

}  // namespace

size_t ProfileProtoBuilder::TraceHash::operator()(const TraceAndLabels& key) const {
  return core::Hash<HashedTrace>()(HashedTrace{&key});
}

// Frames must agree in bytecode index as well as method, so two calls on one source line stay
// separate samples even if their locations are the same.
bool ProfileProtoBuilder::TraceEquals::operator()(const TraceAndLabels& a,
                                                  const TraceAndLabels& b) const {
  if (a.labels != b.labels) return false;
  if (a.trace->num_frames != b.trace->num_frames) return false;
  for (int i = 0; i < a.trace->num_frames; ++i) {
    if (a.trace->frames[i].method_id != b.trace->frames[i].method_id ||
        a.trace->frames[i].lineno != b.trace->frames[i].lineno) {
      return false;
    }
  }
  return true;
}

HeapProfileProtoBuilder::HeapProfileProtoBuilder(JNIEnv* jni, jvmtiEnv* jvmti,
                                                 int64_t sampling_rate, ProfileFrameCache* cache)
    : ProfileProtoBuilder(jni, jvmti, cache, sampling_rate, {"inuse_objects", "count"},
                          {"inuse_space", "bytes"}) {}

std::unique_ptr<Profile> HeapProfileProtoBuilder::CreateProto() { return CreateUnsampledProto(); }

// For native, native, Java, native the result is 2: the stack starts at the Java frame, and the
// native frame below it stays. An all-native stack returns 0 and is kept whole, since skipping it
// would leave the sample empty.
int HeapProfileProtoBuilder::SkipTopNativeFrames(const JVMPI_CallTrace& trace) {
  for (int i = 0; i < trace.num_frames; ++i) {
    if (trace.frames[i].lineno != kNativeFrameLineNumber) return i;
  }
  return 0;
}

// Sample types and scaling come from the heap builder. What differs is the choice of frames:
// leading native frames are kept, and only those whose names match the pattern are dropped.
NativeHeapProfileProtoBuilder::NativeHeapProfileProtoBuilder(JNIEnv* jni, jvmtiEnv* jvmti,
                                                             int64_t sampling_rate,
                                                             ProfileFrameCache* cache)
    : HeapProfileProtoBuilder(jni, jvmti, sampling_rate, cache),
      skip_frames_(WholeNamePattern(std::string(pcmalloc::pcmalloc_internal::kProfileDropFrames) +
                                    kNativeHeapSkipFrames)) {}

bool NativeHeapProfileProtoBuilder::SkipFrame(const std::string& function_name) const {
  // The pattern's groups only structure it, so no captures are requested.
  return ::Rex::FullMatchN(function_name, skip_frames_, nullptr, 0);
}

CpuProfileProtoBuilder::CpuProfileProtoBuilder(JNIEnv* jni, jvmtiEnv* jvmti, int64_t duration_nanos,
                                               int64_t sampling_rate, ProfileFrameCache* cache)
    : ProfileProtoBuilder(jni, jvmti, cache, sampling_rate, {"samples", "count"},
                          {"cpu", "nanoseconds"}) {
  builder_.profile()->set_duration_nanos(duration_nanos);
  // The rate is recorded as the period, in the nanoseconds set as period type by the base
  // constructor. It describes the profile and does not change the sample values.
  builder_.profile()->set_period(sampling_rate);
}

std::unique_ptr<Profile> CpuProfileProtoBuilder::CreateProto() { return CreateSampledProto(); }

ContentionProfileProtoBuilder::ContentionProfileProtoBuilder(JNIEnv* jni, jvmtiEnv* jvmti,
                                                             int64_t duration_nanos,
                                                             int64_t sampling_rate,
                                                             ProfileFrameCache* cache)
    : ProfileProtoBuilder(jni, jvmti, cache, sampling_rate, {"contentions", "count"},
                          {"delay", "microseconds"}) {
  Profile* profile = builder_.profile();
  profile->set_duration_nanos(duration_nanos);
  profile->set_period(sampling_rate);
  profile->set_default_sample_type(builder_.StringId("delay"));
}

std::unique_ptr<Profile> ContentionProfileProtoBuilder::CreateProto() {
  // Multiplying must come before the handover, since the samples belong to the caller afterwards.
  MultiplyBySamplingRate();
  builder_.Finalize();
  return builder_.ReleaseProfile();
}

void ContentionProfileProtoBuilder::MultiplyBySamplingRate() {
  const double rate = static_cast<double>(sampling_rate_);
  for (Sample& sample : *builder_.profile()->mutable_sample()) {
    for (int i = 0; i < 2; ++i) {
      // Both values are scaled, so 2 and 3000 at rate 10 become 20 and 30000. A double holds whole
      // numbers exactly up to 2^53; beyond that the product may be rounded, and the cast drops any
      // fraction.
      sample.set_value(i, static_cast<int64_t>(static_cast<double>(sample.value(i)) * rate));
    }
  }
}

}  // namespace javaprofiler
}  // namespace vornel
