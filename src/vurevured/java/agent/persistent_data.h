// PersistentData: the monitoring agent's one process-wide state. Agent_OnLoad makes it on the
// thread that creates the JVM, fills it from the option text, requests the JVMTI capabilities and
// events the options ask for and then publishes it; every later entry (JVMTI callbacks, JNI
// natives, exported functions) reaches it through GetData, which is null before a successful load.
// A published state is never destroyed; only a failed load deletes its state.
//
// After publication the options and pointers do not change, except `heapz_type_` (atomic), which
// VM start and death switch off, and `native_heapz_`, cleared with it (through std::atomic_ref,
// as the natives read the options); the GC event queue, made
// once on the first wait for events (compare-and-swap); and the debugger agent, which VM death or
// unloading takes down.
#ifndef VUREVURED_JAVA_AGENT_PERSISTENT_DATA_H_
#define VUREVURED_JAVA_AGENT_PERSISTENT_DATA_H_

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/synchronization/mutex.h"
#include "vurevured/java/agent/event_transfer.h"
#include "vurevured/java/agent/oom_handler.h"

namespace zuraradi::zuvo {
class JvmInternals;
class JvmtiAgent;
}  // namespace zuraradi::zuvo

namespace vurevured_java_agent {

class CodezMonitor;
class ContentionzMonitor;
class HeapzMonitor;
class JStackTrace;
class OutputStream;
class ProfileHandler;
class ProfileMonitor;

class PersistentData {
 public:
  enum HeapzType : int32_t { kDisabled = 0, kJvm = 1, kTlab = 2 };
  enum HeapzOnExit : int32_t { kNone = 0, kLive = 1, kNative = 2, kGarbage = 3, kAll = 4 };

  PersistentData(jvmtiEnv* jvmti, JavaVM* jvm);
  PersistentData(const PersistentData&) = delete;
  PersistentData& operator=(const PersistentData&) = delete;
  // Disposes the JVMTI environment; runs only when loading failed.
  virtual ~PersistentData();

  // The published state, or null before a successful load.
  static PersistentData* GetData();

  // Requests the capabilities, sets the callbacks and enables the events the options ask for.
  // False on failure, with *error the load's result: 0 when the JVM lacks a capability (the agent
  // stays off but the load succeeds), -1 when callbacks or events could not be set.
  bool Initialize(bool async_get_call_trace_found, int* error);
  // Disables the events Initialize enabled, and the code events if they came on later.
  void Shutdown();

  // The code events (compiled methods, and the stubs and adapters the JVM generates): their
  // names serve the profiles' native frames. The JVM hands each one made after start-up to its
  // service thread, one wake-up each, so unless a profile runs from the start or the perf map
  // wants every load, they wait until a profile is built or the compiled-code monitor starts.
  // The crash reports need none of the later ones: they name code the table misses from the
  // JVM's code heaps (java_frames_report.h).
  //
  // Called at the end of the VM-init callback: switches the stubs' events (which until then the
  // JVM posted on the thread that made each stub) off, unless the code events are wanted from
  // the start or already came on.
  void DeferCodeEvents();
  // Switches the code events on for good, and has the JVM replay the code it already holds, on
  // the calling thread, before returning. Once; later calls return at once. Live phase only, on
  // a thread the JVM knows.
  void EnsureCodeEvents();
  // True when the code events run from the agent's load on.
  bool CodeEventsFromStart() const {
    return perf_map_ || startup_profiling_ || continuous_profile_;
  }

  // Options (agent_options.cc). Never fails: problems are logged as "Argument error." lines.
  void ParseOptions(std::string_view options);
  bool MatchOption(std::string_view item, std::string_view name, bool* value);
  bool MatchOptionWithArg(std::string_view item, std::string_view name, std::string_view* arg);
  void CheckAndSetHeapz(std::string_view arg);
  void CheckAndSetHeapzOnExitType(std::string_view arg);
  void DumpFullOptions() const;
  // The name of an on-exit dump: `file_location_` and "/" (the text
  // "TEST_UNDECLARED_OUTPUTS_DIR" names that environment variable's directory), `name`, the
  // local time and the process id as "-YYYYMMDD-hhmmss-<pid>.proto.gz". False (logged) when the
  // undeclared-outputs directory is asked for and not set, or when the location is not a
  // directory (logged at ERROR once per state).
  bool FormatFileName(std::string* out, std::string_view name) const;
  // Opens `path` for an on-exit dump; false, with the path and the reason at ERROR, when the
  // file cannot be created or is not a regular file of the process's user (a symbolic link, a
  // FIFO, another user's file is neither followed, waited on nor written).
  static bool OpenDumpFile(const std::string& path, std::ofstream* file);
  // Writes one on-exit dump into `path` through OpenDumpFile, `dump` writing into the stream. A
  // file that cannot be written whole (the file-size limit, a full disk) is logged at ERROR with
  // the path and the reason and removed: a profile cut short is one no reader opens.
  static bool WriteDumpFile(const std::string& path,
                            const std::function<void(OutputStream*)>& dump);

  // The mean bytes between heap samples; 0 while heap profiles are off.
  int32_t GetHeapzSamplingRate() const;

  // The heap profile monitor of the chosen kind (never null after Initialize).
  HeapzMonitor* heapz_monitor() const { return heapz_monitor_.load(std::memory_order_acquire); }
  // Installs `monitor` (owned). The one it replaces is kept, not deleted: a native on another
  // thread may still be dumping through it.
  void ReplaceHeapzMonitor(HeapzMonitor* monitor);
  // Heap profiles off from here on: stops the current monitor's sampling, clears the kind and
  // native heap profiling, and installs a no-op monitor.
  void SwitchOffHeapProfiles();

  // The current thread's Java trace from frame `depth` (after its leading native frames when
  // `skip_top_native`), or null; the caller owns it.
  JStackTrace* GrabStackTrace(int depth, bool skip_top_native);
  // The trace as a local reference to a java.lang.StackTraceElement array, or null with an
  // exception pending.
  jobjectArray ResolveStackTrace(JNIEnv* env, JStackTrace* trace);
  // Deletes `trace` (null is ignored).
  static void DeleteStackTrace(JStackTrace* trace);

  // Starts the debugger agent when the JVM's properties ask for it (debugger_enabling.cc).
  void MaybeEnableVesprDebugger();

  // Makes the GC event queue, feeding `event_transfer_`, unless one exists; of two threads that
  // race, one queue wins and the other is destroyed.
  void LazilyInitializeEventQueues();
  // The GC event queue, or null until the first wait for events.
  GcEventQueue* gc_event_queue() const { return gc_event_queue_.load(std::memory_order_acquire); }

  // Options; the defaults are the agent's defaults.
  bool contentionz_ = true;
  bool codez_ = true;
  bool histogram_ = true;
  std::atomic<int32_t> heapz_type_{kJvm};
  bool gcz_ = true;
  bool continuous_profile_ = false;
  int32_t cpu_samples_ = 200;
  int32_t cpu_profile_stack_limit_ = 64;
  bool profilez_ = true;
  bool native_heapz_ = true;
  bool mmapz_ = true;
  bool perf_map_ = false;
  bool dump_contentionz_on_exit_ = false;  // with contentionz: the contention profile at exit
  bool startup_profiling_ = false;
  std::string file_location_;
  mutable std::atomic<bool> bad_location_reported_{false};  // FormatFileName's one error
  int32_t port_ = -1;
  int32_t startup_profiling_rate_ = 100;
  int32_t startup_profiling_duration_ = 30;
  int32_t dump_heapz_on_exit_ = kNone;
  bool event_metric_fetch_ = true;
  int32_t gc_event_buffer_size_ = 1;
  bool logtostderr_ = false;
  int32_t heapz_sampling_rate_ = 1 << 21;

  // The profiling-signal dispatcher and the CPU profiler (a no-op one without AsyncGetCallTrace),
  // made by Initialize; they live for the process.
  ProfileHandler* profile_handler_ = nullptr;
  ProfileMonitor* profile_monitor_ = nullptr;
  // The lock contention profiler, made by Initialize when `contentionz_` is on; lives for the
  // process.
  ContentionzMonitor* contentionz_monitor_ = nullptr;
  // The compiled-code monitor, made by Initialize when `codez_` is on; lives for the process.
  CodezMonitor* codez_monitor_ = nullptr;

  // The debugger agent and its internals while the debugger is enabled; null otherwise.
  std::unique_ptr<zuraradi::zuvo::JvmtiAgent> debugger_agent_;
  std::unique_ptr<zuraradi::zuvo::JvmInternals> debugger_internals_;

  // Hands GC events to the Java thread waiting for them.
  EventTransfer event_transfer_;

  std::vector<int32_t> enabled_events_;  // in the order Initialize enabled them
  JavaVM* jvm_;
  jvmtiEnv* jvmti_;
  std::set<std::string> known_options_;  // every option name an item was compared with
  OOMHandler oom_handler_;
  core::Mutex histogram_mutex_;
  jvmtiCapabilities capabilities_ = {};
  jvmtiEventCallbacks callbacks_ = {};

  static constexpr int32_t kMaxCpuProfileStackLimit = 256;

 private:
  // Where the code events stand: kStarting until DeferCodeEvents or EnsureCodeEvents, which
  // move it under code_events_mutex_.
  enum CodeEvents { kStarting, kDeferred, kOn };
  core::Mutex code_events_mutex_;
  CodeEvents code_events_ = kStarting;
  // Whether Initialize gave the environment the compiled-method events' capability.
  bool compiled_method_events_ = false;
  std::atomic<HeapzMonitor*> heapz_monitor_{nullptr};
  // Installed once by LazilyInitializeEventQueues; lives for the process.
  std::atomic<GcEventQueue*> gc_event_queue_{nullptr};
  // Monitors replaced by VM start or death, kept for natives still using them.
  std::vector<std::unique_ptr<HeapzMonitor>> replaced_heapz_monitors_;
};

// Adds `wanted` to the environment's capabilities; false (logged) when the JVM cannot give all.
bool ObtainCapabilities(jvmtiEnv* jvmti, const jvmtiCapabilities& wanted);

namespace internal {

// Publishes `data` as the process's state; a second publication is fatal.
void PublishPersistentData(PersistentData* data);

}  // namespace internal

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_PERSISTENT_DATA_H_
