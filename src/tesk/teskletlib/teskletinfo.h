// What the process knows of the cluster task it runs as: the node agent describes the task in
// environment variables (mostly "TESK_..."), which are read once, at the first call of any
// operation, into one record kept for the life of the process; later changes of the environment
// are not seen. Outside a cluster task every answer is empty, zero or false.
//
// The record's one moving part is the live-migration session id, read again after the task
// migrated (tesk/teskletlib/migration_info.h).
//
// Thread safety: every operation serialises on the record's mutex (DataMutex()), the lazy
// construction of the record and of its host:port map included. The "Locked" operations expect
// the caller to hold it. The parsers are pure; their patterns are built once, on first use, and
// not at all for texts without a "." (none of them can match those): a process outside a task
// builds none.
#ifndef TESK_TESKLETLIB_TESKLETINFO_H_
#define TESK_TESKLETLIB_TESKLETINFO_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/commandlineflags.h"
#include "core/synchronization/mutex.h"

VORNEL_DECLARE_double(override_vcu_scaling_factor);

namespace tesk {

// Variables of the task's restart and failure history and of its instance group.
inline constexpr char kEnvTaskStateCountMap[] = "TESK_TASK_STATE_COUNT_MAP";
inline constexpr char kEnvLastTaskRestartState[] = "TESK_LAST_TASK_RESTART_STATE";
inline constexpr char kEnvLastTaskRestartTime[] = "TESK_LAST_TASK_RESTART_TIME";
inline constexpr char kEnvLastTaskRestartText[] = "TESK_LAST_TASK_RESTART_TEXT";
inline constexpr char kEnvNumPersistentTaskRestarts[] = "TESK_NUM_PERSISTENT_TASK_RESTARTS";
inline constexpr char kEnvLastTaskFailureState[] = "TESK_LAST_TASK_FAILURE_STATE";
inline constexpr char kEnvLastTaskFailureTime[] = "TESK_LAST_TASK_FAILURE_TIME";
inline constexpr char kEnvLastTaskFailureText[] = "TESK_LAST_TASK_FAILURE_TEXT";
inline constexpr char kEnvInstanceGroupId[] = "TESK_INSTANCE_GROUP_ID";
inline constexpr char kEnvInstanceGroupLogicalIndex[] = "TESK_INSTANCE_GROUP_LOGICAL_INDEX";
inline constexpr char kEnvInstanceGroupSize[] = "TESK_INSTANCE_GROUP_SIZE";

// The task record that GetTaskInfo fills. Numbers not given are 0 (the instance-group fields
// -1), texts empty.
struct ClientTaskInfo {
  std::string cell;
  std::string physical_cell;
  std::string machine_cluster;
  std::string hostname;
  std::string user;
  std::string accounting_user;
  int32_t user_prod_uid = 0;
  std::string job_name;
  int64_t job_uid = 0;
  int32_t task_index = 0;
  int64_t task_uid = 0;
  std::string pelmar_session_uid;
  uint16_t port = 0;
  std::string port_name;
  std::string tns_path;
  std::string lockservice_locality;
  std::string locus_scale_superblock;
  std::string alloc_user;
  std::string alloc_name;
  int32_t alloc_index = 0;
  int64_t alloc_uid = 0;
  bool mnt_ns_enabled = false;
  bool net_ns_enabled = false;
  bool pid_ns_enabled = false;
  bool user_ns_enabled = false;
  bool uts_ns_enabled = false;
  std::map<std::string, int> task_state_count_map;
  std::string last_task_restart_state;
  int64_t last_task_restart_time = 0;
  std::string last_task_restart_text;
  std::string last_task_failure_state;
  int64_t last_task_failure_time = 0;
  std::string last_task_failure_text;
  int32_t num_persistent_task_restarts = 0;
  int32_t instance_group_id = -1;
  int32_t instance_group_logical_index = -1;
  int32_t instance_group_size = -1;
};

class TeskletInfo {
 public:
  TeskletInfo() = delete;

  // Whether the process runs as a cluster task (it has a task handle).
  static bool RunningUnderTesklet();
  // "TESK_CELL", or else the cell of the task's host name (empty when none is found).
  static std::string TeskCell();
  static std::string TeskCellLocked();
  // The task handle; fatal outside a cluster task.
  static std::string TaskHandle();
  // The task's user, job name and index into the non-null out-parameters; whether there is a
  // user.
  static bool GetTaskInfo(std::string* user, std::string* job_name, int* task_index);
  // The whole record; false, filling nothing, when there is no user. Reads the session id again
  // when the task migrated since the last call.
  static bool GetTaskInfo(ClientTaskInfo* info);
  // The record with the listening `port` (0: the lowest), its host name's port name and cell, and
  // the task's name-service path; false when the port is unknown or its host name does not name
  // this task (logged at ERROR).
  static bool GetTaskInfoLocked(uint16_t port, ClientTaskInfo* info);
  // "TESK_UTS_NS_ENABLED" read as a boolean.
  static bool UtsNsEnabled();

  // The record's mutex, which callers of the Locked operations hold.
  static core::Mutex* DataMutex();

  // Splits "[logs.]INDEX.JOB.USER.NUMBER[.HEX]" (core: the handle without prefix and suffix) or
  // an installer handle "I....USER.N" (task index -1, core empty); null out-parameters are
  // skipped. False when neither form matches.
  static bool ParseTaskHandle(std::string_view handle, std::string* core, std::string* user,
                              std::string* job_name, int* task_index, int64_t* number);
  // Parses "STATE:COUNT STATE:COUNT ..." into *counts (a later state overwrites); false at the
  // first count that is no unsigned 32-bit number, keeping the pairs before it.
  static bool ParseTaskStateCountMap(const std::string& text, std::map<std::string, int>* counts);
};

namespace teskletinfo_internal {
// Whether any of the handle patterns has been built: lets a test see that they are built only
// when a text could match.
bool AnyHandlePatternBuilt();
}  // namespace teskletinfo_internal

}  // namespace tesk

#endif  // TESK_TESKLETLIB_TESKLETINFO_H_
