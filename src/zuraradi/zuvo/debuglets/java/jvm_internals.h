// JvmInternals: brings the debugger's own Java classes into the JVM and answers the class-path
// questions through them. Owned by the monitoring agent, which outlives the debugger agent that
// uses it.
//
// The classes come either from the internals archive "zuvo_java_agent_internals.jar" in the
// agent's own directory, read by a small class loader whose class file the program carries
// (LoadInternals), or through a class loader given from outside (LoadInternalsWithClassLoader).
// The archive is only read when it is a regular file of this process's user or root that neither
// group nor others can write, and no one else can swap a directory on its way: whoever can
// replace it runs code in the application.
//
// Life cycle: created empty; the internals are loaded and the one Java ClassPathLookup object is
// created once, on one thread, before any other thread uses the object. Afterwards the lookup
// operations only read the fields and may run on any attached thread at once. Until the Java
// object exists they log "JvmInternals not initialized" and return empty results. Destruction
// deletes the JNI global references and must happen while the JVM takes JNI calls.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_INTERNALS_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_INTERNALS_H_

#include <jni.h>

#include <set>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/class_path_lookup.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

namespace zuraradi::zuvo {

// The file name of the internals archive in the agent's directory.
inline constexpr char kInternalsArchiveName[] = "zuvo_java_agent_internals.jar";

// The absolute, canonical directory of the file that holds the agent's code, as dladdr names it;
// "" (one ERROR line) when it cannot be told.
std::string GetAgentDirectory();

namespace jvm_internals_internal {

// The absolute, canonical directory part of `file_name` (everything before its last '/'); ""
// with one ERROR line for a null name, a name without '/' or a directory that does not resolve.
std::string AgentDirectoryOf(const char* file_name);

// Whether the internals archive at `path` may be loaded: a regular file owned by this process's
// user or root, not writable by group or others, in directories (up to the root, after symbolic
// links are resolved) of this user or root that group and others cannot write unless they are
// sticky. Otherwise one ERROR line and false.
bool IsTrustedArchive(const std::string& path);

}  // namespace jvm_internals_internal

class JvmInternals : public ClassPathLookup {
 public:
  JvmInternals() = default;
  JvmInternals(const JvmInternals&) = delete;
  JvmInternals& operator=(const JvmInternals&) = delete;
  ~JvmInternals() override;

  // Loads the internals from the archive in the agent's directory and binds the classes.
  bool LoadInternals();
  // Binds the classes through `internals_class_loader`.
  bool LoadInternalsWithClassLoader(jobject internals_class_loader);
  // Whether `class_loader` finds the internals' classes (nothing is logged when it does not).
  static bool HasInternalsClasses(jobject class_loader);
  // Defines the internals class loader over `agent_directory`/zuvo_java_agent_internals.jar.
  bool LoadClassLoader(const std::string& agent_directory);
  // Loads ClassPathLookup, ResolvedSourceLocation and FormatMessage and looks up their methods.
  bool LoadClasses();
  // Creates the Java ClassPathLookup (`use_jvm_class_path`, extra class-path entries, a Java
  // String[] or null).
  bool CreateClassPathLookupInstance(bool use_jvm_class_path, jobjectArray extra_class_path);
  // The model of a Java FormatMessage; the internal-error message for null or on failure.
  FormatMessageModel ConvertFormatMessage(jobject format_message);

  // The class loader of the internals (a global reference), or null before loading.
  jobject internals_class_loader() const { return internals_class_loader_; }

  void ResolveSourceLocation(const std::string& source_path, int line_number,
                             ResolvedSourceLocation* location) override;
  std::vector<std::string> FindClassesByName(const std::string& class_name) override;
  std::string ComputeDebuggeeUniquifier(const std::string& text) override;
  std::set<std::string> ReadApplicationResource(const std::string& resource_path) override;

 private:
  jobject internals_class_loader_ = nullptr;

  JavaClass class_path_lookup_class_;
  jobject class_path_lookup_ = nullptr;
  struct {
    jmethodID constructor = nullptr;
    jmethodID resolve_source_location = nullptr;
    jmethodID find_classes_by_name = nullptr;
    jmethodID compute_debuggee_uniquifier = nullptr;
    jmethodID read_application_resource = nullptr;
  } class_path_lookup_methods_;

  JavaClass resolved_source_location_class_;
  struct {
    jmethodID get_error_message = nullptr;
    jmethodID get_class_signature = nullptr;
    jmethodID get_method_name = nullptr;
    jmethodID get_method_descriptor = nullptr;
    jmethodID get_adjusted_line_number = nullptr;
  } resolved_source_location_methods_;

  JavaClass format_message_class_;
  struct {
    jmethodID get_format = nullptr;
    jmethodID get_parameters = nullptr;
  } format_message_methods_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_INTERNALS_H_
