// The agent's option text: items separated by ",", matched against a fixed table in order.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "base/own_file.h"
#include "core/log/log.h"
#include "core/strings/str_cat.h"
#include "util/strings/numbers.h"
#include "vurevured/java/agent/output_stream.h"
#include "vurevured/java/agent/persistent_data.h"

namespace vurevured_java_agent {

namespace {

// Turns the comma-separated option text into the fields of PersistentData, and writes the on-exit
// profile files that some of those fields steer. ParseOptions cuts the text into items and tries
// each against names in a fixed order; the first match stores a value or logs an error, and later
// items overwrite earlier ones. The matchers also collect the names they try in known_options_,
// which can be logged after parsing. For a dump, FormatFileName builds a path from file_location_,
// and WriteDumpFile opens it through OpenDumpFile, runs the callback and removes the file if
// writing fails.
constexpr char kUndeclaredOutputsDir[] = "TEST_UNDECLARED_OUTPUTS_DIR";
// An on-exit dump is made as a stream would make it: readable and writable by all the mask lets.
constexpr mode_t kDumpFileMode = 0666;

// Reads the leading decimal integer of `arg` (0 without digits). `valid` is true when the value
// is above 0 and in range.
int32_t ParseArg(std::string_view arg, bool* valid) {
  // A successful parse need not reset errno, so a stale value from earlier code would make a good
  // number look out of range.
  errno = 0;
  // Text after the digits is ignored: "12abc" yields 12 and is valid, while "x" yields 0 and is
  // not.
  const int32_t value = strings::ParseInt32Prefix(arg, nullptr, 10);
  *valid = value > 0 && errno == 0;
  return value;
}

const char* OnOff(bool value) { return value ? "On" : "Off"; }

const char* HeapzTypeName(int32_t type) {
  switch (type) {
    case PersistentData::kDisabled: return "disabled";
    case PersistentData::kJvm: return "jvm";
    case PersistentData::kTlab: return "tlab";
    default: return "unknown";
  }
}

const char* HeapzOnExitName(int32_t selection) {
  // Each name sits at the index equal to its selection's value, and kAll is the upper bound of the
  // check below. A new selection needs its name at the matching index and must not lie above kAll.
  static constexpr const char* kNames[] = {"disabled", "live", "native", "garbage", "all"};
  if (selection < 0 || selection > PersistentData::kAll) return "unknown";
  return kNames[selection];
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory passes; a missing or unreachable path
  // counts as no directory.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The "with argument" rows that store a strictly positive number.
struct NumberRow {
  const char* name;
  const char* expected;  // logged with the item when the argument is empty
  const char* invalid;   // logged with the argument when the value is not valid
  // A pointer to member lets the rows be compile-time constants shared by all parses; the instance
  // is supplied at the store, through this->*.
  int32_t PersistentData::*field;
};

}  // namespace

// Matches by prefix, not by whole name, so when one name begins another the longer must be tried
// first. The argument is what follows the first colon: "file_location:/a:b" gives "/a:b", and an
// item without a colon gives an empty argument.
bool PersistentData::MatchOptionWithArg(std::string_view item, std::string_view name,
                                        std::string_view* arg) {
  // The name is recorded before the comparison, so known_options_ holds names that were tried,
  // whether or not they matched.
  known_options_.emplace(name);
  if (item.substr(0, name.size()) != name) return false;
  const size_t colon = item.find(':');
  *arg = colon == std::string_view::npos ? std::string_view() : item.substr(colon + 1);
  return true;
}

// Accepts the exact name or the name with one character before it: "gcz" and "+gcz" give true,
// "-gcz" gives false. Another leading character, as in "!gcz", is logged but still counts as a
// match with the value false, so the item is not reported a second time as unrecognized.
bool PersistentData::MatchOption(std::string_view item, std::string_view name, bool* value) {
  known_options_.emplace(name);
  bool result;
  if (item == name) {
    result = true;
  } else if (item.size() == name.size() + 1 && item.substr(1) == name) {
    result = item[0] == '+';
    if (item[0] != '+' && item[0] != '-') {
      LOG(ERROR) << "Argument error. Unexpected character before '" << name << "' : " << item;
    }
  } else {
    return false;
  }
  if (value != nullptr) *value = result;
  return true;
}

// An empty argument selects kJvm, which is how a bare "heapz" item switches it on. An unknown
// argument leaves the current kind in place.
void PersistentData::CheckAndSetHeapz(std::string_view arg) {
  if (arg.empty() || arg == "jvm") {
    heapz_type_.exchange(kJvm);
  } else if (arg == "tlab") {
    heapz_type_.exchange(kTlab);
  } else {
    LOG(ERROR) << "Argument error: " << arg << " not accepted by heapz. It accepts only jvm.";
  }
}

// The empty name in the table makes a bare "dump_heapz_on_exit" mean kAll. An argument outside the
// table keeps the earlier selection.
void PersistentData::CheckAndSetHeapzOnExitType(std::string_view arg) {
  static constexpr struct {
    const char* name;
    int32_t selection;
  } kSelections[] = {{"", kAll}, {"all", kAll}, {"live", kLive}, {"native", kNative},
                     {"garbage", kGarbage}};
  for (const auto& s : kSelections) {
    if (arg == s.name) {
      dump_heapz_on_exit_ = s.selection;
      return;
    }
  }
  LOG(ERROR) << "Argument error: " << arg
             << " not accepted by dump_heapz_on_exit. It accepts all, live, native, and garbage.";
}

// Only the three startup profiling fields are reset here; every other field keeps its value from
// before the call unless an item changes it.
void PersistentData::ParseOptions(std::string_view options) {
  startup_profiling_ = false;
  startup_profiling_rate_ = 100;
  startup_profiling_duration_ = 30;

  // Both names begin with "startup_profiling", so these rows are kept apart to be tried before
  // that shorter name.
  static constexpr NumberRow kRatesBeforeStartup[] = {
      {"startup_profiling_rate", "Argument error. Expected startup profiling rate in option: ",
       "Argument error. Invalid startup profiling sample rate: ",
       &PersistentData::startup_profiling_rate_},
      {"startup_profiling_duration",
       "Argument error. Expected startup profiling duration in option: ",
       "Argument error. Invalid startup profiling maximum duration: ",
       &PersistentData::startup_profiling_duration_},
  };
  static constexpr NumberRow kRatesAfterStartup[] = {
      {"sampling", "Argument error. Expected sampling rate in option: ",
       "Argument error. Invalid sampling byte rate. This must be a strictly positive integer. "
       "Will start with default rate (2^21 bytes). Given value: ",
       &PersistentData::heapz_sampling_rate_},
      {"cpu_samples", "Argument error. Expected sampling rate in option: ",
       "Argument error. Invalid CPU sampling rate. This must be strictly positive. Given value: ",
       &PersistentData::cpu_samples_},
  };
  // The flag rows after heapz, in order; null fields are accepted without effect.
  static constexpr struct {
    const char* name;
    bool PersistentData::*field;
  } kFlags[] = {
      {"continuous_profile", &PersistentData::continuous_profile_},
      {"codez", &PersistentData::codez_},
      {"contentionz", &PersistentData::contentionz_},
      {"gcz", &PersistentData::gcz_},
      {"histogram", &PersistentData::histogram_},
      {"logging", nullptr},
      // logtostderr belongs to an embedded server this program does not have.
      {"profilez", &PersistentData::profilez_},
      {"native_heapz", &PersistentData::native_heapz_},
      {"perf_map", &PersistentData::perf_map_},
      {"event_metric_fetch", &PersistentData::event_metric_fetch_},
      {"mmapz", &PersistentData::mmapz_},
      {"dump_contentionz_on_exit", &PersistentData::dump_contentionz_on_exit_},
  };

  bool dump_matched = false;
  bool dump_full = false;
  size_t start = 0;
  while (start <= options.size()) {
    const size_t comma = options.find(',', start);
    const std::string_view item = options.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // An empty item ends the whole list: in "gcz,,codez" the last item is never read. A trailing
    // comma ends it the same way, since start then equals the text's size.
    if (item.empty()) break;
    // With no further comma, start moves one past the size, which is what ends the loop after the
    // last item.
    start = comma == std::string_view::npos ? options.size() + 1 : comma + 1;

    std::string_view arg;
    bool valid = false;
    // Returns whether the name matched, not whether the value was good. A refused value therefore
    // still ends the search for this item, keeps the field as it was and logs one error.
    auto number = [&](const NumberRow& row) {
      if (!MatchOptionWithArg(item, row.name, &arg)) return false;
      if (arg.empty()) {
        LOG(ERROR) << row.expected << item;
        return true;
      }
      const int32_t value = ParseArg(arg, &valid);
      if (valid) {
        this->*row.field = value;
      } else {
        LOG(ERROR) << row.invalid << arg;
      }
      return true;
    };

    if (MatchOptionWithArg(item, "file_location", &arg)) {
      if (arg.empty()) {
        LOG(ERROR) << "Argument error. Expected file location in option: " << item;
      } else {
        file_location_ = std::string(arg);
      }
      continue;
    }
    if (MatchOptionWithArg(item, "port", &arg)) {
      if (arg.empty()) {
        LOG(ERROR) << "Argument error. Expected port number in option: " << item;
        continue;
      }
      errno = 0;
      // The port is stored before it is checked, unlike the number rows, so a refused value also
      // replaces the earlier one. Only 0 and out-of-range numbers are reported; "port:-3" is
      // stored without an error.
      port_ = strings::ParseInt32Prefix(arg, nullptr, 10);
      if (port_ == 0 || errno != 0) {
        LOG(ERROR) << "Argument error. Invalid C++ server port number: " << arg;
      }
      continue;
    }
    if (number(kRatesBeforeStartup[0]) || number(kRatesBeforeStartup[1])) continue;
    // Must follow the rate and duration rows: tried first, its prefix match would swallow
    // "startup_profiling_rate:50" and only switch profiling on.
    if (MatchOptionWithArg(item, "startup_profiling", &arg)) {
      startup_profiling_ = true;
      continue;
    }
    if (number(kRatesAfterStartup[0]) || number(kRatesAfterStartup[1])) continue;
    // Handled outside the number tables because it also has an upper bound;
    // kMaxCpuProfileStackLimit itself is accepted, and a refused value leaves the field unchanged.
    if (MatchOptionWithArg(item, "cpu_profile_stack_limit", &arg)) {
      if (arg.empty()) {
        LOG(ERROR) << "Argument error. Expected CPU profile stack limit in option: " << item;
        continue;
      }
      const int32_t value = ParseArg(arg, &valid);
      if (!valid) {
        LOG(ERROR) << "Argument error. Invalid CPU profile stack limit. This must be strictly "
                      "positive. Given value: "
                   << arg;
      } else if (value > kMaxCpuProfileStackLimit) {
        LOG(ERROR) << "Argument error. Invalid CPU profile stack limit. This must not be larger "
                      "than "
                   << kMaxCpuProfileStackLimit << ". Given value: " << arg;
      } else {
        cpu_profile_stack_limit_ = value;
      }
      continue;
    }
    if (number({"gc_event_buffer_size", "Argument error. Expected size in option: ",
                "Argument error. Invalid GC event buffer size. This must be a strictly positive "
                "integer. Will start with default of 1. Given value: ",
                &PersistentData::gc_event_buffer_size_})) {
      continue;
    }
    if (MatchOptionWithArg(item, "dump_heapz_on_exit", &arg)) {
      CheckAndSetHeapzOnExitType(arg);
      continue;
    }
    if (MatchOptionWithArg(item, "heapz", &arg)) {
      CheckAndSetHeapz(arg);
      continue;
    }
    bool value = false;
    // Items that start with "heapz" were taken by the prefix match above, so only forms with a
    // leading character, such as "-heapz", can match here.
    if (MatchOption(item, "heapz", &value)) {
      heapz_type_.store(value ? kJvm : kDisabled);
      continue;
    }
    bool matched = false;
    for (const auto& flag : kFlags) {
      if (MatchOption(item, flag.name, &value)) {
        if (flag.field != nullptr) this->*flag.field = value;
        matched = true;
        // Stopping at the match also keeps the later flag names out of known_options_ for this
        // item.
        break;
      }
    }
    if (matched) continue;
    // The two dump switches are only noted here and acted on after the loop, so the dump shows
    // final values wherever the switch stands: "dump_full_options,port:7" logs port 7. A later
    // "-dump_full_options" cancels it.
    if (MatchOption(item, "dump_matched_options", &value)) {
      dump_matched = value;
      continue;
    }
    if (MatchOption(item, "dump_full_options", &value)) {
      dump_full = value;
      continue;
    }
    // As with heapz, only forms with a leading character get this far; "-startup_profiling"
    // switches it off again.
    if (MatchOption(item, "startup_profiling", &startup_profiling_)) continue;
    // An item reaching this point has been tried against every name, so known_options_ is complete
    // from here on.
    LOG(ERROR) << "Argument error. Unrecognized agent option: " << item;
  }

  if (dump_matched) {
    for (const std::string& name : known_options_) LOG(INFO) << "jvmstatagent option: " << name;
  }
  if (dump_full) DumpFullOptions();
}

// The fuzz target compares these records with its own list, text and order included, so a changed,
// added or moved line must be changed there too.
void PersistentData::DumpFullOptions() const {
  LOG(INFO) << "PersistentData Options:";
  LOG(INFO) << "\tHistogram: " << OnOff(histogram_);
  LOG(INFO) << "\tContinuous profile: " << OnOff(continuous_profile_);
  LOG(INFO) << "\tCPU Profile stack limit: " << cpu_profile_stack_limit_;
  LOG(INFO) << "\tPerf Map: " << OnOff(perf_map_);
  LOG(INFO) << "\tDebugging: " << OnOff(false);
  LOG(INFO) << "\tPort: " << port_;
  LOG(INFO) << "\tEvent Metric Fetch: " << OnOff(event_metric_fetch_);
  LOG(INFO) << "\tGC Event Buffer Size: " << gc_event_buffer_size_;
  LOG(INFO) << "\tInit Vornel Logtostderr: " << OnOff(logtostderr_);
  LOG(INFO) << "\tContentionz: " << OnOff(contentionz_);
  LOG(INFO) << "\tCodez: " << OnOff(codez_);
  LOG(INFO) << "\tGCz: " << OnOff(gcz_);
  LOG(INFO) << "\tProfilez: " << OnOff(profilez_);
  LOG(INFO) << "\tHeapz: " << HeapzTypeName(heapz_type_.load());
  LOG(INFO) << "\tMmapz: " << OnOff(mmapz_);
  LOG(INFO) << "\tHeapz Sampling Rate: " << heapz_sampling_rate_;
  LOG(INFO) << "\tDump Heapz on Exit: " << HeapzOnExitName(dump_heapz_on_exit_);
  LOG(INFO) << "\tDumping File Location: " << file_location_;
  LOG(INFO) << "\tNative Heapz: " << OnOff(native_heapz_);
}

// On false, out is left empty and no dump should be opened. With no file_location_ the name has no
// directory part, so it is relative to the process's working directory.
bool PersistentData::FormatFileName(std::string* out, std::string_view name) const {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  out->clear();
  std::string directory = file_location_;
  if (!directory.empty()) {
    // The variable's name doubles as a keyword: a file_location of exactly this text is replaced
    // by the variable's value, which must then pass the same directory check.
    if (directory == kUndeclaredOutputsDir) {
      const char* value = getenv(kUndeclaredOutputsDir);
      if (value == nullptr) {
        LOG(WARNING) << "Requested the undeclared output directory but could not find it in the "
                        "environment variables. ";
        return false;
      }
      directory = value;
    }
    // A location that is not a directory names no place for the dumps: using it as a prefix
    // would scatter them beside it, or lose them.
    if (!IsDirectory(directory)) {
      // exchange returns the previous value, so only the first failing call logs, even when
      // several threads arrive together.
      if (!bad_location_reported_.exchange(true)) {
        LOG(ERROR) << "file_location " << directory
                   << " is not a directory: no profile is written on exit";
      }
      return false;
    }
    out->append(directory);
    out->push_back('/');
  }
  // The process id keeps the dumps of processes that end in the same second apart.
  char stamp[96];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. With a four-digit year the
  // text needs well under 96 bytes, even for a 20-digit process id.
  snprintf(stamp, sizeof(stamp), "-%04d%02d%02d-%02d%02d%02d-%ld.proto.gz",
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
           local.tm_sec, static_cast<long>(getpid()));
  core::StrAppend(out, name, stamp);
  return true;
}

}  // namespace vurevured_java_agent

namespace vurevured_java_agent {

// A standard ofstream cannot adopt a descriptor, so the file is opened once by the helper and
// again by the stream through /proc/self/fd. On success the stream holds its own descriptor.
bool PersistentData::OpenDumpFile(const std::string& path, std::ofstream* file) {
  const char* reason = nullptr;
  const int fd = base::OpenOwnFileForWriting(path.c_str(), kDumpFileMode, &reason);
  if (fd >= 0) {
    // The stream opens the file this descriptor holds, whatever now stands at the path.
    errno = 0;
    file->open("/proc/self/fd/" + std::to_string(fd), std::ios::out | std::ios::binary);
    // Saved at once, because close may overwrite errno. The descriptor has to stay open until the
    // stream has opened its /proc entry.
    const int error = errno;
    close(fd);
    if (file->is_open()) return true;
    reason = error != 0 ? strerror(error) : "unknown error";
  }
  LOG(ERROR) << "Cannot create the profile file " << path << ": " << reason;
  return false;
}

// Returns true only if opening, writing and closing all succeeded. The callback reports nothing
// back; its write failures show in the stream's state, checked after the close.
bool PersistentData::WriteDumpFile(const std::string& path,
                                   const std::function<void(OutputStream*)>& dump) {
  NativeOutputStream out;
  if (!OpenDumpFile(path, &out.file())) return false;
  dump(&out);
  errno = 0;
  // Closing explicitly flushes the remaining buffered bytes while a failure can still be seen; the
  // destructor would give no result to check.
  out.file().close();
  if (!out.file().fail()) return true;
  int error = out.error();
  // An error kept by the output stream takes precedence, then errno from the close, then EIO so
  // that the message always has a cause. This is settled before unlink, which may change errno.
  if (error == 0) error = errno != 0 ? errno : EIO;
  unlink(path.c_str());
  LOG(ERROR) << "Cannot write the profile file " << path << ": " << strerror(error)
             << "; the partial file is removed";
  return false;
}

}  // namespace vurevured_java_agent
