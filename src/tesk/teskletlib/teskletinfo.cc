/*
 * Answers questions about the running task from its environment variables, read once into a single
 * CachedData record that the first query builds and nothing frees. Queries lock data_mutex, fetch
 * the record through Data() and copy fields out; the Locked variants expect the caller to hold
 * that mutex already. Two parts are filled later: the port map, parsed at first use, and the
 * session id, read again when the live migration count has changed. GetTaskInfoLocked extends
 * GetTaskInfoImpl with the port, cell and path derived from a port's host name.
 */
#include "tesk/teskletlib/teskletinfo.h"

#include <stdlib.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/log/check.h"
#include "core/log/log.h"
#include "core/status/statusor.h"
#include "core/strings/ascii.h"
#include "core/strings/match.h"
#include "core/strings/numbers.h"
#include "core/strings/str_format.h"
#include "core/strings/substitute.h"
#include "rex/rex.h"
#include "tesk/teskletlib/migration_info.h"
#include "util/strings/split.h"

VORNEL_DEFINE_double(override_vcu_scaling_factor, -1,
                     "Overrides use of TESK_MILLIVCUS_PER_CPU when determining the VCU scaling "
                     "factor. Give a value in whole VCUs, not milli-VCUs. Useful for testing & "
                     "debugging.");

namespace tesk {
namespace {

// The handle: an optional "logs." prefix, then INDEX.JOB.USER.NUMBER (the core), then an optional
// hex suffix. The job may hold dots; it is matched lazily, so that a suffix of decimal digits
// only is still the suffix and not taken for the number (with the number for the user).
const LazyRex kTaskRE = {"(?:logs\\.)?((\\d+)\\.(.*?)\\.([^.]+)\\.(\\d+))(\\.[\\da-f]+)?"};
const LazyRex kInstallerRE = {"(I.*)\\.([^.]+)\\.\\d+"};
// "pool.alice.7.9001" gives name "pool", user "alice" and index 7. The last number is not captured
// here; DotUid reads it.
const LazyRex kAllocRE = {"(.*)\\.([^.]+)\\.(\\d+)\\.\\d+"};
const LazyRex kDotUID = {"\\.(\\d+)$"};
const LazyRex kDotUIDColon = {"\\.(\\d+):.+$"};
// The groups are port name (optional), index, job, user and cell: "http.3.web.alice.ab-c.tesk.x.y"
// gives "http", 3, "web", "alice" and "ab-c".
const LazyRex kHostRE = {
    "(?:([^.]+)\\.)?(\\d+)\\.(.*)\\.([^.]+)\\.([^.]+)\\.tesk\\.[^.]+\\.[^.]+"};
constexpr char kHostPatternFormat[] =
    "(?:([^.]+)\\.)?%d\\.%s\\.%s\\.([^.]+)\\.tesk\\.[^.]+\\.[^.]+";
constexpr char kTaskTnsFormat[] = "/tns/$0/tesk/$1/tns/$2/$3/$4";
constexpr char kOrvaneNote[] = " (this is expected because of running under Orvane)";
constexpr int kLogPeriodSeconds = 60;
constexpr uint32_t kMaxPort = 65535;

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

int64_t Int64Or(const std::string& text, int64_t otherwise) {
  int64_t value;
  return core::numbers_internal::safe_strto64_base(text, &value, 10) ? value : otherwise;
}

int32_t Int32Or(const std::string& text, int32_t otherwise) {
  int32_t value;
  return core::numbers_internal::safe_strto32_base(text, &value, 10) ? value : otherwise;
}

bool BoolVariable(const char* name) {
  bool value = false;
  return core::SimpleAtob(Env(name), &value) && value;
}

// Every handle pattern above needs a "." in its text, and a pattern is compiled at its first
// match: a text without one, such as the empty value of each variable outside a task, is refused
// here, so that a process outside a task compiles none of them.
bool MayHoldHandle(std::string_view text) { return text.find('.') != std::string_view::npos; }

// The number after the last "." at the end of `text`, or -1.
int64_t DotUid(const std::string& text) {
  int64_t number;
  const Rex::Arg arg(&number);
  const Rex::Arg* args[] = {&arg};
  return MayHoldHandle(text) && Rex::PartialMatchN(text, *kDotUID, args, 1) ? number : -1;
}

// The flag wins over the environment unless it is -1. It is already in whole VCUs and returned
// undivided, while the variable is in thousandths: 2500 gives 2.5. An error is kept in the record
// as a status and does not stop the record from being built.
core::StatusOr<double> VcuScalingFactor() {
  const double override_value = FLAGS_override_vcu_scaling_factor;
  if (!(override_value == -1)) {
    LOG(INFO) << "Using the value of --override_vcu_scaling_factor=" << override_value;
    return override_value;
  }
  const std::string text = Env("TESK_MILLIVCUS_PER_CPU");
  if (text.empty()) {
    return core::FailedPreconditionError("Value of TESK_MILLIVCUS_PER_CPU is undefined");
  }
  int32_t millis;
  if (!core::numbers_internal::safe_strto32_base(text, &millis, 10)) {
    return core::InvalidArgumentError("Value of TESK_MILLIVCUS_PER_CPU is not a valid integer");
  }
  return millis / 1000.0;
}

// The task as the environment described it when the record was made. Fields the operations never
// return (the node's log-viewer addresses, the runtime and test markers) are not kept.
struct CachedData {
  CachedData();
  const std::map<uint16_t, std::string>& ParsedTaskHostports();

  int64_t job_uid = -1;
  std::string task_handle;
  std::string user;
  std::string job_name;
  int32_t task_index = 0;
  int64_t task_uid = -1;
  std::string task_hostports;
  std::string cell;
  std::string physical_cell;
  std::string machine_cluster;
  std::string lockservice_locality;
  std::string locus_scale_superblock;
  std::string hostname;
  std::string alloc_name;
  std::string alloc_user;
  int32_t alloc_index = 0;
  int64_t alloc_uid = -1;
  std::map<std::string, int> task_state_count_map;
  std::string last_task_restart_state;
  int64_t last_task_restart_time = 0;
  std::string last_task_restart_text;
  int32_t num_persistent_task_restarts = 0;
  std::string last_task_failure_state;
  int64_t last_task_failure_time = 0;
  std::string last_task_failure_text;
  int32_t instance_group_id = -1;
  int32_t instance_group_logical_index = -1;
  int32_t instance_group_size = -1;
  std::string accounting_user;
  int32_t user_prod_uid = 0;
  bool mnt_ns_enabled = false;
  bool net_ns_enabled = false;
  bool pid_ns_enabled = false;
  bool user_ns_enabled = false;
  bool uts_ns_enabled = false;
  core::StatusOr<double> vcu_scaling_factor;

  // Live migration: the count file (null when there is none), the count the session id was last
  // read at, and the id.
  std::unique_ptr<MigrationCount> migration_count;
  uint32_t session_migrations = 0;
  std::string pelmar_session_uid;

  std::optional<std::map<uint16_t, std::string>> hostports;  // parsed on first use
};

core::Mutex data_mutex;
CachedData* cached_data = nullptr;  // guarded by data_mutex; never freed

// Runs under data_mutex, from Data(), so nothing here may call a query that locks it. A missing or
// malformed variable leaves a default instead of failing, which lets the record be built outside a
// task.
CachedData::CachedData() {
  job_uid = Int64Or(Env("TESK_JOB_UID"), -1);
  task_handle = Env("TESK_TASK_HANDLE");
  if (!TeskletInfo::ParseTaskHandle(task_handle, nullptr, &user, &job_name, &task_index,
                                    nullptr)) {
    // A failed parse may have written some fields already. The empty user left here is what the
    // GetTaskInfo methods take to mean that there is no task.
    task_index = 0;
    user.clear();
    job_name.clear();
  }
  int64_t number;
  const Rex::Arg arg(&number);
  const Rex::Arg* args[] = {&arg};
  // TESK_TASK_UID wins when it is a valid number. Otherwise the handle's last number is used, 100
  // for both "3.web.alice.100" and "3.web.alice.100:x". If neither gives one, task_uid stays -1.
  if (core::numbers_internal::safe_strto64_base(Env("TESK_TASK_UID"), &number, 10) ||
      (MayHoldHandle(task_handle) && (Rex::PartialMatchN(task_handle, *kDotUID, args, 1) ||
                                      Rex::PartialMatchN(task_handle, *kDotUIDColon, args, 1)))) {
    task_uid = number;
  }
  task_hostports = Env("TESK_TASK_HOSTPORTS");
  cell = Env("TESK_CELL");
  physical_cell = Env("TESK_PHYSICAL_CELL");
  machine_cluster = Env("TESK_MACHINE_CLUSTER");
  lockservice_locality = Env("LOCKSERVICE_LOCALITY");
  locus_scale_superblock = Env("TESK_LOCUS_SCALE_SUPERBLOCK");
  hostname = Env("TESK_HOST");

  const std::string alloc_handle = Env("TESK_ALLOC_HANDLE");
  const Rex::Arg alloc_args[] = {&alloc_name, &alloc_user, &alloc_index};
  const Rex::Arg* alloc_arg_list[] = {&alloc_args[0], &alloc_args[1], &alloc_args[2]};
  if (!MayHoldHandle(alloc_handle) ||
      !Rex::FullMatchN(alloc_handle, *kAllocRE, alloc_arg_list, 3)) {
    alloc_name.clear();
    alloc_user.clear();
    alloc_index = 0;
  }
  alloc_uid = DotUid(alloc_handle);

  if (!TeskletInfo::ParseTaskStateCountMap(Env(kEnvTaskStateCountMap), &task_state_count_map)) {
    // The parser adds entries as it goes, so a bad pair late in the text would otherwise leave the
    // earlier ones behind.
    task_state_count_map.clear();
  }
  last_task_restart_state = Env(kEnvLastTaskRestartState);
  last_task_restart_time = strtoll(Env(kEnvLastTaskRestartTime).c_str(), nullptr, 10);
  last_task_restart_text = Env(kEnvLastTaskRestartText);
  num_persistent_task_restarts = Int32Or(Env(kEnvNumPersistentTaskRestarts), 0);
  last_task_failure_state = Env(kEnvLastTaskFailureState);
  last_task_failure_time = strtoll(Env(kEnvLastTaskFailureTime).c_str(), nullptr, 10);
  last_task_failure_text = Env(kEnvLastTaskFailureText);

  const std::string group_texts[] = {Env(kEnvInstanceGroupId), Env(kEnvInstanceGroupLogicalIndex),
                                     Env(kEnvInstanceGroupSize)};
  // With any of the three variables empty the task becomes a group of its own: index 5 gives id 5,
  // logical index 0 and size 1. With all three set, one malformed or negative value rejects the
  // whole group and the fields stay -1.
  if (!group_texts[0].empty() && !group_texts[1].empty() && !group_texts[2].empty()) {
    int32_t values[3];
    bool valid = true;
    for (int i = 0; i < 3; ++i) {
      valid = valid && core::numbers_internal::safe_strto32_base(group_texts[i], &values[i], 10) &&
              values[i] >= 0;
    }
    if (valid) {
      instance_group_id = values[0];
      instance_group_logical_index = values[1];
      instance_group_size = values[2];
    }
  } else {
    instance_group_id = task_index;
    instance_group_logical_index = 0;
    instance_group_size = 1;
  }

  accounting_user = Env("TESK_ACCOUNTING_USER");
  user_prod_uid = Int32Or(Env("TESK_USER_PROD_UID"), 0);
  mnt_ns_enabled = BoolVariable("TESK_MNT_NS_ENABLED");
  net_ns_enabled = BoolVariable("TESK_NET_NS_ENABLED");
  pid_ns_enabled = BoolVariable("TESK_PID_NS_ENABLED");
  user_ns_enabled = BoolVariable("TESK_USER_NS_ENABLED");
  uts_ns_enabled = BoolVariable("TESK_UTS_NS_ENABLED");
  vcu_scaling_factor = VcuScalingFactor();

  // The first task-record request then reads the session id.
  core::StatusOr<std::unique_ptr<MigrationCount>> count = MigrationCount::Create();
  if (count.ok()) {
    migration_count = std::move(count).value();
    // One less than the live count, so that the first RefreshSessionUid sees a difference and
    // reads the file. The arithmetic is unsigned: a count of 0 stores 4294967295, which still
    // differs.
    session_migrations = migration_count->GetNumberOfMigrations() - 1;
  }
}

const std::map<uint16_t, std::string>& CachedData::ParsedTaskHostports() {
  if (hostports.has_value()) return *hostports;
  // Set before parsing, so that even an empty result counts as parsed and later calls return it at
  // once.
  hostports.emplace();
  std::map<uint16_t, std::string>& ports = *hostports;
  if (task_hostports.empty()) {
    LOG_EVERY_N_SEC(INFO, kLogPeriodSeconds)
        << ": No Tesk task hostports found in the environment"
        << (RunningUnderOrvane() ? kOrvaneNote : "");
    return ports;
  }
  strings::DictionaryParse(task_hostports, [&ports](std::string_view host,
                                                    std::string_view port_text) {
    // Parsed as 32 bits so that 70000 is caught by the range check below instead of wrapping to
    // 4464.
    uint32_t port;
    if (!core::numbers_internal::safe_strtou32_base(port_text, &port, 10)) {
      LOG(WARNING) << ": Tesk port is not a number: " << port_text;
      return;
    }
    if (port > kMaxPort) {
      LOG(WARNING) << ": Tesk port exceeds uint16 max: " << port_text;
      return;
    }
    // A longer name that ends with the stored one (a port name before the task's name) wins.
    auto [it, inserted] = ports.emplace(static_cast<uint16_t>(port), std::string(host));
    // For one port, "http.3.web" replaces a stored "3.web"; in the opposite order the longer name
    // stays. A second name that does not end with the stored one is dropped.
    if (!inserted && core::EndsWith(host, it->second)) it->second = std::string(host);
  });
  if (ports.empty()) LOG(WARNING) << ": hostports with no valid host:ports";
  return ports;
}

CachedData* Data() {
  data_mutex.AssertHeld();
  if (cached_data == nullptr) cached_data = new CachedData;
  return cached_data;
}

// Reads the session id again for every migration since it was last read. A session file that
// cannot be read keeps the id read before.
void RefreshSessionUid(CachedData* c) {
  if (c->migration_count == nullptr) return;
  for (uint32_t count = c->migration_count->GetNumberOfMigrations();
       count != c->session_migrations; count = c->migration_count->GetNumberOfMigrations()) {
    // Stored before the file is read, so that a migration during the read makes the loop condition
    // differ and the file is read again. It is stored for a failed read too, which is therefore
    // not repeated until the count changes.
    c->session_migrations = count;
    core::StatusOr<std::string> uid = ReadPelmarSessionFile("session.uid");
    if (uid.ok()) {
      c->pelmar_session_uid = std::move(uid).value();
    } else {
      LOG_EVERY_N_SEC(ERROR, kLogPeriodSeconds)
          << "Keeping the previous Pelmar session id: " << uid.status();
    }
  }
}

// Fills the fields that need no port; port, port_name and tns_path are left alone. Without a
// parsed user it returns false before writing anything.
bool GetTaskInfoImpl(ClientTaskInfo* info) {
  CachedData* c = Data();
  if (c->user.empty()) return false;
  info->cell = c->cell;
  info->physical_cell = c->physical_cell;
  info->machine_cluster = c->machine_cluster;
  info->hostname = c->hostname;
  info->user = c->user;
  info->accounting_user = c->accounting_user;
  info->user_prod_uid = c->user_prod_uid;
  info->job_name = c->job_name;
  info->job_uid = c->job_uid;
  info->task_index = c->task_index;
  info->task_uid = c->task_uid;
  RefreshSessionUid(c);
  info->pelmar_session_uid = c->pelmar_session_uid;
  info->lockservice_locality = c->lockservice_locality;
  info->locus_scale_superblock = c->locus_scale_superblock;
  info->alloc_user = c->alloc_user;
  info->alloc_name = c->alloc_name;
  info->alloc_index = c->alloc_index;
  info->alloc_uid = c->alloc_uid;
  info->mnt_ns_enabled = c->mnt_ns_enabled;
  info->net_ns_enabled = c->net_ns_enabled;
  info->pid_ns_enabled = c->pid_ns_enabled;
  info->user_ns_enabled = c->user_ns_enabled;
  info->uts_ns_enabled = c->uts_ns_enabled;
  info->task_state_count_map = c->task_state_count_map;
  info->last_task_restart_state = c->last_task_restart_state;
  info->last_task_restart_time = c->last_task_restart_time;
  info->last_task_restart_text = c->last_task_restart_text;
  info->last_task_failure_state = c->last_task_failure_state;
  info->last_task_failure_time = c->last_task_failure_time;
  info->last_task_failure_text = c->last_task_failure_text;
  info->num_persistent_task_restarts = c->num_persistent_task_restarts;
  info->instance_group_id = c->instance_group_id;
  info->instance_group_logical_index = c->instance_group_logical_index;
  info->instance_group_size = c->instance_group_size;
  return true;
}

}  // namespace

core::Mutex* TeskletInfo::DataMutex() { return &data_mutex; }

bool TeskletInfo::RunningUnderTesklet() {
  core::MutexLock l(&data_mutex);
  return !Data()->task_handle.empty();
}

std::string TeskletInfo::TeskCell() {
  core::MutexLock l(&data_mutex);
  return TeskCellLocked();
}

std::string TeskletInfo::TeskCellLocked() {
  const CachedData* c = Data();
  if (!c->cell.empty()) return c->cell;
  ClientTaskInfo info;
  // The Locked variant is needed because data_mutex is already held. Port 0 selects the lowest
  // port, whose host name carries the cell. The result is ignored: without a parsed user the cell
  // stays empty, and that is returned.
  GetTaskInfoLocked(0, &info);
  return info.cell;
}

std::string TeskletInfo::TaskHandle() {
  core::MutexLock l(&data_mutex);
  const CachedData* c = Data();
  // Ends the process outside a task, so callers that may run there should ask RunningUnderTesklet
  // first.
  CHECK(!c->task_handle.empty()) << ": No Tesk task handle found in the environment";
  return c->task_handle;
}

// Each output may be null. The others are written even when the result is false, then as empty
// strings and index 0. The session file is not read.
bool TeskletInfo::GetTaskInfo(std::string* user, std::string* job_name, int* task_index) {
  core::MutexLock l(&data_mutex);
  const CachedData* c = Data();
  if (user != nullptr) *user = c->user;
  if (job_name != nullptr) *job_name = c->job_name;
  if (task_index != nullptr) *task_index = c->task_index;
  return !c->user.empty();
}

bool TeskletInfo::GetTaskInfo(ClientTaskInfo* info) {
  core::MutexLock l(&data_mutex);
  return GetTaskInfoImpl(info);
}

// The caller holds data_mutex. A false result can leave info partly filled: without a user nothing
// is written, with no matching port the record's fields are, and after a host name mismatch the
// port is set as well.
bool TeskletInfo::GetTaskInfoLocked(uint16_t port, ClientTaskInfo* info) {
  if (!GetTaskInfoImpl(info)) return false;
  const std::map<uint16_t, std::string>& ports = Data()->ParsedTaskHostports();
  auto entry = ports.end();
  if (port == 0) {
    entry = ports.begin();
  } else {
    entry = ports.find(port);
    if (entry == ports.end()) {
      LOG(ERROR) << "TeskletInfo::GetTaskInfo: Listening port " << port << " not found.";
    }
  }
  if (entry == ports.end()) {
    info->port = 0;
    return false;
  }
  info->port = entry->first;
  const std::string& host = entry->second;
  int32_t index = 0;
  std::string job_name;
  std::string user;
  // The order follows the groups of kHostRE. The cell goes straight into info, so the host name's
  // cell replaces the one from TESK_CELL; index, job and user go to locals, to be compared with
  // those of the task handle.
  const Rex::Arg host_args[] = {&info->port_name, &index, &job_name, &user, &info->cell};
  const Rex::Arg* host_arg_list[] = {&host_args[0], &host_args[1], &host_args[2], &host_args[3],
                                     &host_args[4]};
  if (!Rex::FullMatchN(host, *kHostRE, host_arg_list, 5) || index != info->task_index ||
      job_name != info->job_name || user != info->user) {
    LOG(ERROR) << "TeskletInfo::GetTaskInfo: Couldn't match DNS name \"" << host << "\"";
    LOG(ERROR) << std::string(34, ' ') << "against pattern \""
               << core::StrFormat(kHostPatternFormat, info->task_index, info->job_name,
                                  info->user)
               << "\"";
    return false;
  }
  if (info->lockservice_locality.empty()) {
    // Takes the cell up to its first "-": "ab-c" gives "ab". Without a "-", find returns npos and
    // the whole cell is used.
    info->lockservice_locality = info->cell.substr(0, info->cell.find('-'));
  }
  // Locality "ab", cell "ab-c", user "alice", job "web" and index 3 give
  // "/tns/ab/tesk/ab-c/tns/alice/web/3"; a port name "http" then adds ":http".
  info->tns_path = core::Substitute(kTaskTnsFormat, info->lockservice_locality, info->cell,
                                    info->user, info->job_name, info->task_index);
  if (!info->port_name.empty()) info->tns_path += ":" + info->port_name;
  core::AsciiStrToLower(&info->tns_path);
  return true;
}

bool TeskletInfo::UtsNsEnabled() {
  core::MutexLock l(&data_mutex);
  return Data()->uts_ns_enabled;
}

// Tries the task form, then the installer form. "12.web.front.alice.3456" gives index 12, job
// "web.front", user "alice" and number 3456, with the whole text as core. Outputs may be null, and
// after a false result they may hold partial values.
bool TeskletInfo::ParseTaskHandle(std::string_view handle, std::string* core, std::string* user,
                                  std::string* job_name, int* task_index, int64_t* number) {
  if (!MayHoldHandle(handle)) return false;
  const Rex::Arg task_args[] = {core, task_index, job_name, user, number};
  const Rex::Arg* task_arg_list[] = {&task_args[0], &task_args[1], &task_args[2], &task_args[3],
                                     &task_args[4]};
  if (Rex::FullMatchN(handle, *kTaskRE, task_arg_list, 5)) return true;
  const Rex::Arg installer_args[] = {job_name, user};
  const Rex::Arg* installer_arg_list[] = {&installer_args[0], &installer_args[1]};
  if (!Rex::FullMatchN(handle, *kInstallerRE, installer_arg_list, 2)) return false;
  // An installer handle has no index or core, so these get -1 and an empty string; number is not
  // written.
  if (task_index != nullptr) *task_index = -1;
  if (core != nullptr) core->clear();
  return true;
}

// "up:2 down:1" gives 2 for up and 1 for down. Entries are added to what counts already holds, and
// a repeated state keeps its last count. A bad count returns false but leaves the entries written
// before it.
bool TeskletInfo::ParseTaskStateCountMap(const std::string& text,
                                         std::map<std::string, int>* counts) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!strings::SplitStringIntoKeyValuePairs(text, ":", " ", &pairs)) return false;
  for (const auto& [state, count_text] : pairs) {
    uint32_t count;
    if (!core::numbers_internal::safe_strtou32_base(count_text, &count, 10)) return false;
    (*counts)[state] = static_cast<int>(count);
  }
  return true;
}

namespace teskletinfo_internal {

// Looks at ptr_ directly, since matching with a pattern would build it. kHostRE is left out
// because it reads host names, not handles.
bool AnyHandlePatternBuilt() {
  for (const LazyRex* pattern : {&kTaskRE, &kInstallerRE, &kAllocRE, &kDotUID, &kDotUIDColon}) {
    if (pattern->ptr_ != nullptr) return true;
  }
  return false;
}

}  // namespace teskletinfo_internal

}  // namespace tesk
