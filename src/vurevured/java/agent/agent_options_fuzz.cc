// Fuzz target: the agent's option text against a model of the rules its documentation gives.
//
// Input: one byte whose bit 0 picks the form of the rest: the option text itself (0), or choices
// of a writer that joins option names, "+", "-", other leading characters, ":", values (numbers at
// and past the limits, signs, blanks, trailing letters, the heap kinds and selections) and "," (1).
// The model: the text is items separated by ","; the list ends at its first empty item. An item
// that takes a value is known by the start of its name (the longest name it starts with), its
// value is what follows its first ":"; a switch is NAME or +NAME (on), -NAME (off), or another
// single character and NAME (off, with an error). Numbers read as strtol reads them into 32 bits;
// one out of range, or not above 0, is refused with an error and the default kept (the port stores
// what it read, and refuses only 0 and out-of-range). Every other item is an error. After parsing,
// every field must be the model's, each item must have logged at most the one "Argument error"
// record the model expects, and the dumps of the options must list the model's values.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/log/internal/log_sink_set.h"
#include "core/log/log_entry.h"
#include "core/log/log_sink.h"
#include "core/strings/escaping.h"
#include "testing/fuzz_log.h"
#include "vurevured/java/agent/persistent_data.h"

namespace {

using vurevured_java_agent::PersistentData;

constexpr size_t kOptionsFuzzMaxTextBytes = 4096;
constexpr int32_t kMaxStackLimit = 256;

// The options the text can set, with the agent's defaults.
struct Model {
  bool contentionz = true;
  bool codez = true;
  bool histogram = true;
  int32_t heapz_type = PersistentData::kJvm;
  bool gcz = true;
  bool continuous_profile = false;
  int32_t cpu_samples = 200;
  int32_t cpu_profile_stack_limit = 64;
  bool profilez = true;
  bool native_heapz = true;
  bool mmapz = true;
  bool perf_map = false;
  bool dump_contentionz_on_exit = false;
  bool startup_profiling = false;
  std::string file_location;
  int32_t port = -1;
  int32_t startup_profiling_rate = 100;
  int32_t startup_profiling_duration = 30;
  int32_t dump_heapz_on_exit = PersistentData::kNone;
  bool event_metric_fetch = true;
  int32_t gc_event_buffer_size = 1;
  int32_t heapz_sampling_rate = 1 << 21;
  bool dump_matched = false;
  bool dump_full = false;
  int errors = 0;
};

// strtol's reading of a decimal prefix, narrowed to 32 bits.
struct Number {
  int32_t value = 0;
  bool out_of_range = false;
};

Number ReadNumber(std::string_view text) {
  size_t i = 0;
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  while (i < text.size() && kBlanks.find(text[i]) != std::string_view::npos) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr int64_t kBeyond = int64_t{1} << 32;  // any magnitude past both 32-bit limits
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = std::min(kBeyond, magnitude * 10 + (text[i] - '0'));
  }
  const int64_t value = negative ? -magnitude : magnitude;
  Number number;
  if (value > INT32_MAX) {
    number = {INT32_MAX, true};
  } else if (value < INT32_MIN) {
    number = {INT32_MIN, true};
  } else {
    number.value = static_cast<int32_t>(value);
  }
  return number;
}

constexpr std::string_view kValueNames[] = {
    "file_location",       "port",          "startup_profiling_rate", "startup_profiling_duration",
    "startup_profiling",   "sampling",      "cpu_samples",            "cpu_profile_stack_limit",
    "gc_event_buffer_size", "dump_heapz_on_exit", "heapz"};

// A value that must be above 0 into `field`; an error otherwise.
void SetPositive(Model* model, std::string_view arg, int32_t* field) {
  const Number number = ReadNumber(arg);
  if (arg.empty() || number.value <= 0 || number.out_of_range) {
    ++model->errors;
    return;
  }
  *field = number.value;
}

void ApplyValueItem(Model* model, std::string_view name, std::string_view arg) {
  if (name == "file_location") {
    if (arg.empty()) {
      ++model->errors;
    } else {
      model->file_location = std::string(arg);
    }
  } else if (name == "port") {
    const Number number = ReadNumber(arg);
    if (!arg.empty()) model->port = number.value;
    if (arg.empty() || number.value == 0 || number.out_of_range) ++model->errors;
  } else if (name == "startup_profiling_rate") {
    SetPositive(model, arg, &model->startup_profiling_rate);
  } else if (name == "startup_profiling_duration") {
    SetPositive(model, arg, &model->startup_profiling_duration);
  } else if (name == "startup_profiling") {
    model->startup_profiling = true;
  } else if (name == "sampling") {
    SetPositive(model, arg, &model->heapz_sampling_rate);
  } else if (name == "cpu_samples") {
    SetPositive(model, arg, &model->cpu_samples);
  } else if (name == "gc_event_buffer_size") {
    SetPositive(model, arg, &model->gc_event_buffer_size);
  } else if (name == "cpu_profile_stack_limit") {
    int32_t limit = model->cpu_profile_stack_limit;
    SetPositive(model, arg, &limit);
    if (limit > kMaxStackLimit) {
      ++model->errors;
    } else {
      model->cpu_profile_stack_limit = limit;
    }
  } else if (name == "dump_heapz_on_exit") {
    if (arg.empty() || arg == "all") {
      model->dump_heapz_on_exit = PersistentData::kAll;
    } else if (arg == "live") {
      model->dump_heapz_on_exit = PersistentData::kLive;
    } else if (arg == "native") {
      model->dump_heapz_on_exit = PersistentData::kNative;
    } else if (arg == "garbage") {
      model->dump_heapz_on_exit = PersistentData::kGarbage;
    } else {
      ++model->errors;
    }
  } else if (name == "heapz") {
    if (arg.empty() || arg == "jvm") {
      model->heapz_type = PersistentData::kJvm;
    } else if (arg == "tlab") {
      model->heapz_type = PersistentData::kTlab;
    } else {
      ++model->errors;
    }
  }
}

// The switches, and where each one's value goes.
bool* SwitchField(Model* model, std::string_view name, bool* ignored) {
  if (name == "continuous_profile") return &model->continuous_profile;
  if (name == "codez") return &model->codez;
  if (name == "contentionz") return &model->contentionz;
  if (name == "gcz") return &model->gcz;
  if (name == "histogram") return &model->histogram;
  if (name == "profilez") return &model->profilez;
  if (name == "native_heapz") return &model->native_heapz;
  if (name == "perf_map") return &model->perf_map;
  if (name == "event_metric_fetch") return &model->event_metric_fetch;
  if (name == "mmapz") return &model->mmapz;
  if (name == "dump_contentionz_on_exit") return &model->dump_contentionz_on_exit;
  if (name == "dump_matched_options") return &model->dump_matched;
  if (name == "dump_full_options") return &model->dump_full;
  if (name == "startup_profiling") return &model->startup_profiling;
  return ignored;  // logging, and heapz (below)
}

constexpr std::string_view kSwitchNames[] = {
    "continuous_profile", "codez",    "contentionz",        "gcz",
    "histogram",          "logging",  "profilez",           "native_heapz",
    "perf_map",           "event_metric_fetch", "mmapz",    "dump_contentionz_on_exit",
    "dump_matched_options", "dump_full_options", "startup_profiling", "heapz"};

void ApplyItem(Model* model, std::string_view item) {
  std::string_view value_name;
  for (std::string_view name : kValueNames) {
    if (item.substr(0, name.size()) == name && name.size() > value_name.size()) value_name = name;
  }
  if (!value_name.empty()) {
    const size_t colon = item.find(':');
    ApplyValueItem(model, value_name,
                   colon == std::string_view::npos ? std::string_view() : item.substr(colon + 1));
    return;
  }
  for (std::string_view name : kSwitchNames) {
    bool on;
    if (item == name) {
      on = true;
    } else if (item.size() == name.size() + 1 && item.substr(1) == name) {
      on = item[0] == '+';
      if (item[0] != '+' && item[0] != '-') ++model->errors;
    } else {
      continue;
    }
    bool ignored = false;
    *SwitchField(model, name, &ignored) = on;
    if (name == "heapz") model->heapz_type = on ? PersistentData::kJvm : PersistentData::kDisabled;
    return;
  }
  ++model->errors;
}

Model ParseWithModel(std::string_view text) {
  Model model;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.empty()) break;
    ApplyItem(&model, item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return model;
}

const char* OnOff(bool on) { return on ? "On" : "Off"; }

// The option dump of the model's values.
std::vector<std::string> FullDump(const Model& m) {
  static constexpr const char* kKinds[] = {"disabled", "jvm", "tlab"};
  static constexpr const char* kSelections[] = {"disabled", "live", "native", "garbage", "all"};
  return {
      "PersistentData Options:",
      std::string("\tHistogram: ") + OnOff(m.histogram),
      std::string("\tContinuous profile: ") + OnOff(m.continuous_profile),
      "\tCPU Profile stack limit: " + std::to_string(m.cpu_profile_stack_limit),
      std::string("\tPerf Map: ") + OnOff(m.perf_map),
      "\tDebugging: Off",
      "\tPort: " + std::to_string(m.port),
      std::string("\tEvent Metric Fetch: ") + OnOff(m.event_metric_fetch),
      "\tGC Event Buffer Size: " + std::to_string(m.gc_event_buffer_size),
      "\tInit Vornel Logtostderr: Off",
      std::string("\tContentionz: ") + OnOff(m.contentionz),
      std::string("\tCodez: ") + OnOff(m.codez),
      std::string("\tGCz: ") + OnOff(m.gcz),
      std::string("\tProfilez: ") + OnOff(m.profilez),
      std::string("\tHeapz: ") + kKinds[m.heapz_type],
      std::string("\tMmapz: ") + OnOff(m.mmapz),
      "\tHeapz Sampling Rate: " + std::to_string(m.heapz_sampling_rate),
      std::string("\tDump Heapz on Exit: ") + kSelections[m.dump_heapz_on_exit],
      "\tDumping File Location: " + m.file_location,
      std::string("\tNative Heapz: ") + OnOff(m.native_heapz),
  };
}

// The records of agent_options.cc while it is alive.
class OptionRecords : public core::LogSink {
 public:
  OptionRecords() : registration_(this) {}
  void Send(const core::LogEntry& entry) override {
    if (entry.source_basename() != "agent_options.cc") return;
    if (entry.log_severity() == core::LogSeverity::kError) {
      errors.emplace_back(entry.text_message());
    } else {
      infos.emplace_back(entry.text_message());
    }
  }
  std::vector<std::string> errors;
  std::vector<std::string> infos;

 private:
  core::log_internal::ScopedLogSink registration_;
};

// The writer's pieces.
constexpr std::string_view kPieces[] = {
    "file_location", "port", "startup_profiling_rate", "startup_profiling_duration",
    "startup_profiling", "sampling", "cpu_samples", "cpu_profile_stack_limit",
    "gc_event_buffer_size", "dump_heapz_on_exit", "heapz", "continuous_profile", "codez",
    "contentionz", "gcz", "histogram", "logging", "profilez", "native_heapz", "perf_map",
    "event_metric_fetch", "mmapz", "dump_contentionz_on_exit", "dump_matched_options",
    "dump_full_options", "logtostderr", "+", "-", "!", ":", ":", ",", ",", "0", "1", "7", "256",
    "257", "-3", "+12", " 9", "\t5", "12abc", "2147483647", "2147483648", "-2147483648",
    "-2147483649", "99999999999", "0x10", "tlab", "jvm", "live", "native", "garbage", "all", "x",
    "=", "/tmp"};
constexpr size_t kPieceCount = sizeof(kPieces) / sizeof(kPieces[0]);

std::string WriteText(std::string_view choices) {
  std::string text;
  for (size_t i = 0; i < choices.size(); ++i) {
    const auto choice = static_cast<uint8_t>(choices[i]);
    if (choice < kPieceCount) {
      text += kPieces[choice];
    } else if (choice < 2 * kPieceCount) {
      text += kPieces[choice - kPieceCount];
      text += ',';
    } else if (i + 1 < choices.size()) {
      text += choices[++i];  // the next byte as it is
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The argument errors are this program's input: only its own failures go to standard error.
  testing::QuietFuzzLog();
  if (size == 0 || size > kOptionsFuzzMaxTextBytes) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string text = (data[0] & 1) == 0 ? std::string(rest) : WriteText(rest);

  OptionRecords records;
  PersistentData data_under_test(nullptr, nullptr);
  // A parse starts from the defaults but for the start-up profile, which it resets itself.
  data_under_test.startup_profiling_ = true;
  data_under_test.startup_profiling_rate_ = 1;
  data_under_test.startup_profiling_duration_ = 2;
  data_under_test.ParseOptions(text);
  const PersistentData& d = data_under_test;
  const Model m = ParseWithModel(text);
  const std::string shown = core::CHexEscape(text);

  CHECK(d.contentionz_ == m.contentionz && d.codez_ == m.codez && d.histogram_ == m.histogram &&
        d.gcz_ == m.gcz && d.continuous_profile_ == m.continuous_profile &&
        d.profilez_ == m.profilez && d.native_heapz_ == m.native_heapz && d.mmapz_ == m.mmapz &&
        d.perf_map_ == m.perf_map && d.event_metric_fetch_ == m.event_metric_fetch &&
        d.dump_contentionz_on_exit_ == m.dump_contentionz_on_exit && !d.logtostderr_)
      << shown << ": a switch differs from the model";
  CHECK(d.heapz_type_.load() == m.heapz_type)
      << shown << ": heapz kind " << d.heapz_type_.load() << ", the model " << m.heapz_type;
  CHECK(d.startup_profiling_ == m.startup_profiling &&
        d.startup_profiling_rate_ == m.startup_profiling_rate &&
        d.startup_profiling_duration_ == m.startup_profiling_duration)
      << shown << ": start-up profile " << d.startup_profiling_ << " "
      << d.startup_profiling_rate_ << " " << d.startup_profiling_duration_ << ", the model "
      << m.startup_profiling << " " << m.startup_profiling_rate << " "
      << m.startup_profiling_duration;
  CHECK(d.cpu_samples_ == m.cpu_samples &&
        d.cpu_profile_stack_limit_ == m.cpu_profile_stack_limit &&
        d.heapz_sampling_rate_ == m.heapz_sampling_rate &&
        d.gc_event_buffer_size_ == m.gc_event_buffer_size && d.port_ == m.port)
      << shown << ": numbers " << d.cpu_samples_ << " " << d.cpu_profile_stack_limit_ << " "
      << d.heapz_sampling_rate_ << " " << d.gc_event_buffer_size_ << " " << d.port_
      << ", the model " << m.cpu_samples << " " << m.cpu_profile_stack_limit << " "
      << m.heapz_sampling_rate << " " << m.gc_event_buffer_size << " " << m.port;
  CHECK(d.dump_heapz_on_exit_ == m.dump_heapz_on_exit && d.file_location_ == m.file_location)
      << shown << ": on-exit dump " << d.dump_heapz_on_exit_ << " into "
      << core::CHexEscape(d.file_location_) << ", the model " << m.dump_heapz_on_exit << " into "
      << core::CHexEscape(m.file_location);

  CHECK(static_cast<int>(records.errors.size()) == m.errors)
      << shown << ": " << records.errors.size() << " errors logged, the model " << m.errors;
  for (const std::string& error : records.errors) {
    CHECK(error.compare(0, 14, "Argument error") == 0) << shown << ": " << core::CHexEscape(error);
  }
  size_t info = 0;
  if (m.dump_matched) {
    std::string last;
    for (; info < records.infos.size(); ++info) {
      constexpr std::string_view kHead = "jvmstatagent option: ";
      const std::string& line = records.infos[info];
      if (line.compare(0, kHead.size(), kHead) != 0) break;
      const std::string name = line.substr(kHead.size());
      CHECK(name > last) << shown << ": the known names are not sorted: " << name;
      last = name;
    }
    CHECK(info > 0) << shown << ": no known names listed";
  }
  const std::vector<std::string> full = m.dump_full ? FullDump(m) : std::vector<std::string>();
  const std::vector<std::string> rest_of_infos(records.infos.begin() + info, records.infos.end());
  CHECK(rest_of_infos == full) << shown << ": the option dump differs from the model's values";
  return 0;
}
