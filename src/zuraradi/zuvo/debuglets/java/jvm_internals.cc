/*
 * Brings the agent's Java helper classes into the JVM and calls them from C++. The class loader is
 * either built from an archive beside the agent library, once its ownership and permissions pass,
 * or handed in by the caller; classes and method ids are then looked up through it. A lookup
 * object must be created next, because source resolution, class search, the uniquifier and
 * resource reading go through it and yield an error or an empty result without it. Java exceptions
 * end as logged failures rather than staying pending. Loader, lookup object and classes are kept
 * until the destructor.
 */
#include "zuraradi/zuvo/debuglets/java/jvm_internals.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/internals_class_loader_bytes.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/stopwatch.h"

namespace zuraradi::zuvo {

namespace {

// Slashes here and dots below are both deliberate: JNI's DefineClass takes the internal form of a
// name, while Class.forName takes the dotted one.
constexpr char kInternalsClassLoaderName[] =
    "com/vornel/zuraradi/zuvo/debuglets/java/InternalsClassLoader";
constexpr char kClassPathLookupName[] = "com.vornel.zuraradi.zuvo.debuglets.java.ClassPathLookup";
constexpr char kResolvedSourceLocationName[] =
    "com.vornel.zuraradi.zuvo.debuglets.java.ResolvedSourceLocation";
constexpr char kFormatMessageName[] = "com.vornel.zuraradi.zuvo.debuglets.java.FormatMessage";
constexpr char kNotInitialized[] = "JvmInternals not initialized";

// The message a breakpoint shows when a call into the Java side failed at `line` of this unit.
FormatMessageModel InternalErrorMessage(int line) {
  return FormatMessageModel{"Internal error at $0:$1", {"jvm_internals", std::to_string(line)}};
}
// A macro, so that __LINE__ expands where the failure is reported; inside a function it would give
// the same number for each caller.
#define ZUVO_INTERNAL_ERROR_MESSAGE InternalErrorMessage(__LINE__)

// Calls the String method `method` of `target` into `text`; false when it raised (the exception
// logged under `label` and cleared).
bool CallStringMethod(jobject target, jmethodID method, const char* label, std::string* text) {
  // The exception check has to come before the conversion, since the returned reference means
  // nothing once the method raised. On failure `text` is left untouched.
  JniLocalRef result(jni()->CallObjectMethod(target, method));
  if (!JniCheckNoException(label)) return false;
  *text = JniToNativeString(result.get());
  return true;
}

}  // namespace

namespace jvm_internals_internal {

// Gives the absolute directory of a library file, or an empty string when the name is missing, has
// no slash or does not resolve. Callers take the empty string as failure.
std::string AgentDirectoryOf(const char* file_name) {
  if (file_name == nullptr || file_name[0] == '\0') {
    LOG(ERROR) << "Shared library location is missing";
    return "";
  }
  const char* last_slash = strrchr(file_name, '/');
  if (last_slash == nullptr) {
    LOG(ERROR) << "Invalid shared library location: " << file_name;
    return "";
  }
  // Cuts before the last slash: "/opt/agent/lib.so" has it at index 10, which leaves "/opt/agent".
  std::string directory(file_name, static_cast<size_t>(last_slash - file_name));
  // A file directly under the root, such as "/lib.so", leaves nothing before the slash, and
  // realpath fails on an empty path.
  if (directory.empty()) directory.push_back('/');
  // The name is the one the program was started under ("./host"): relative to the working
  // directory of that moment, which may change later.
  char resolved[PATH_MAX];
  if (realpath(directory.c_str(), resolved) == nullptr) {
    LOG(ERROR) << "Agent directory " << directory << " does not resolve: " << strerror(errno);
    return "";
  }
  return resolved;
}

// Accepts the archive only if it is a regular file that this user or root owns, closed to others'
// writes, and if each directory above its resolved path passes a like test. The first failed test
// logs its reason and ends the check.
bool IsTrustedArchive(const std::string& path) {
  struct stat info;
  // stat follows symbolic links, so type, owner and mode are those of the file the link leads to.
  if (stat(path.c_str(), &info) != 0) {
    LOG(ERROR) << "Internals archive " << path << " not available: " << strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    LOG(ERROR) << "Internals archive " << path << " refused: not a regular file";
    return false;
  }
  // The effective user is compared, not the real one, as the two differ in a process started under
  // a changed identity.
  if (info.st_uid != geteuid() && info.st_uid != 0) {
    LOG(ERROR) << "Internals archive " << path << " refused: owned by user " << info.st_uid
               << ", neither this process's user nor root";
    return false;
  }
  // Mode 0644 passes; 0664 leaves the group write bit after the mask and is refused.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    LOG(ERROR) << "Internals archive " << path << " refused: writable by group or others";
    return false;
  }
  // Whoever may rename the entries of a directory on its way can swap the archive (or a
  // directory above it) between this check and the archive's first read: every directory up to
  // the root must be this user's or root's and closed to others' writes, unless it is sticky
  // (as /tmp is), where no one else may rename what is not theirs.
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    LOG(ERROR) << "Internals archive " << path << " not available: " << strerror(errno);
    return false;
  }
  std::string directory = resolved;
  // Each round strips one component before testing, so the root itself is tested too and then ends
  // the loop: "/opt/agent/x.jar" gives "/opt/agent", "/opt" and "/".
  while (directory != "/") {
    const size_t slash = directory.rfind('/');
    // When the slash is at index 0, one character is kept; resizing to 0 would turn "/opt" into an
    // empty string instead of "/", and the loop would never meet its end condition.
    directory.resize(slash == 0 ? 1 : slash);
    struct stat parent;
    if (stat(directory.c_str(), &parent) != 0) {
      LOG(ERROR) << "Internals archive " << path << " refused: its directory " << directory
                 << " is not available: " << strerror(errno);
      return false;
    }
    if (parent.st_uid != geteuid() && parent.st_uid != 0) {
      LOG(ERROR) << "Internals archive " << path << " refused: its directory " << directory
                 << " is owned by user " << parent.st_uid
                 << ", neither this process's user nor root";
      return false;
    }
    // Mode 1777 is writable by others but has the sticky bit, so it passes; 0777 or 0775 is
    // refused.
    if ((parent.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (parent.st_mode & S_ISVTX) == 0) {
      LOG(ERROR) << "Internals archive " << path << " refused: its directory " << directory
                 << " is writable by group or others";
      return false;
    }
  }
  return true;
}

}  // namespace jvm_internals_internal

std::string GetAgentDirectory() {
  Dl_info info;
  // The address of this very function makes dladdr name the binary that contains this code,
  // whichever library or program it was linked into.
  if (dladdr(reinterpret_cast<const void*>(&GetAgentDirectory), &info) == 0) {
    LOG(ERROR) << "Failed to determined agent directory";
    return "";
  }
  return jvm_internals_internal::AgentDirectoryOf(info.dli_fname);
}

// Global references are not freed by the JVM on its own, so each one taken by the load and create
// methods is given back here.
JvmInternals::~JvmInternals() {
  if (jni() == nullptr) return;  // the JVM is gone: nothing to release
  if (class_path_lookup_ != nullptr) jni()->DeleteGlobalRef(class_path_lookup_);
  if (internals_class_loader_ != nullptr) jni()->DeleteGlobalRef(internals_class_loader_);
  format_message_class_.ReleaseRef();
  resolved_source_location_class_.ReleaseRef();
  class_path_lookup_class_.ReleaseRef();
}

// The order matters: the classes are found through the loader that the first step stores, so they
// are not tried when it fails.
bool JvmInternals::LoadInternals() {
  const std::string directory = GetAgentDirectory();
  if (directory.empty()) return false;
  return LoadClassLoader(directory) && LoadClasses();
}

bool JvmInternals::LoadInternalsWithClassLoader(jobject internals_class_loader) {
  if (internals_class_loader == nullptr) {
    LOG(ERROR) << "internals_class_loader == nullptr";
    return false;
  }
  if (internals_class_loader_ != nullptr) jni()->DeleteGlobalRef(internals_class_loader_);
  // A caller's local reference ends with its native frame; the global one keeps the loader usable
  // for later calls.
  internals_class_loader_ = jni()->NewGlobalRef(internals_class_loader);
  return LoadClasses();
}

bool JvmInternals::HasInternalsClasses(jobject class_loader) {
  // A null loader is answered with false here because Class.forName would take it as the bootstrap
  // loader and search there.
  if (class_loader == nullptr || jniproxy::Class() == nullptr) return false;
  // Not initialised: nothing of the application runs for the question.
  return !jniproxy::Class()
              ->forName(kClassPathLookupName, JNI_FALSE, class_loader)
              .HasException();
}

bool JvmInternals::LoadClassLoader(const std::string& agent_directory) {
  const std::string path = agent_directory + "/" + kInternalsArchiveName;
  LOG(INFO) << "Loading internals from " << path;
  // Checked before anything is defined in the JVM: whoever can write the archive would run code
  // in the application.
  if (!jvm_internals_internal::IsTrustedArchive(path)) return false;

  JNIEnv* env = jni();
  // The loader class is defined from bytes built into the agent, since it is the piece needed
  // before the archive can be read. A class loader cannot define one name twice, so a repeat in
  // the same JVM raises a LinkageError and ends in the failure branch below.
  JniLocalRef defined(env->DefineClass(kInternalsClassLoaderName, GetSystemClassLoader(),
                                       reinterpret_cast<const jbyte*>(kInternalsClassLoaderClass),
                                       static_cast<jsize>(kInternalsClassLoaderClassSize)));
  bool failed = false;
  if (env->ExceptionCheck()) {
    JniLocalRef exception(env->ExceptionOccurred());
    // Few JNI functions may be called while an exception is pending, so it is taken and cleared
    // before anything is logged.
    env->ExceptionClear();
    ExceptionOr<std::nullptr_t>("DefineClass", std::move(exception), nullptr).LogException();
    failed = true;
  }
  if (failed || defined == nullptr) {
    LOG(ERROR) << "InternalsClassLoader could not be loaded into JVM";
    return false;
  }

  JavaClass loader_class;
  if (!loader_class.Assign(static_cast<jclass>(defined.get()))) return false;
  // The descriptor stands for one String argument, which receives the archive path.
  jmethodID constructor = loader_class.GetConstructor("(Ljava/lang/String;)V");
  if (constructor == nullptr) {
    LOG(ERROR) << "Couldn't find constructor of InternalsClassLoader class";
    return false;
  }

  JniLocalRef java_path = JniToJavaString(path);
  JniLocalRef loader;
  if (java_path != nullptr) {
    loader.reset(env->NewObject(loader_class.get(), constructor, java_path.get()));
  }
  // One check serves both the string conversion and the construction; the null test after it
  // catches a failure that left no exception.
  if (!JniCheckNoException("NewObject(class loader)")) return false;
  if (loader == nullptr) {
    LOG(ERROR) << "New instance of InternalsClassLoader could not be created";
    return false;
  }
  // The former loader is dropped only now that its successor exists, so a failure above leaves the
  // stored one as it was.
  if (internals_class_loader_ != nullptr) env->DeleteGlobalRef(internals_class_loader_);
  internals_class_loader_ = env->NewGlobalRef(loader.get());
  return true;
}

// Needs internals_class_loader_ to be set. Returns true only when the three classes and all the
// method ids used by the other methods were found.
bool JvmInternals::LoadClasses() {
  auto& lookup = class_path_lookup_methods_;
  auto& resolved = resolved_source_location_methods_;
  auto& format = format_message_methods_;
  if (!class_path_lookup_class_.LoadWithClassLoader(internals_class_loader_,
                                                    kClassPathLookupName)) {
    return false;
  }
  // The ids are assigned inside the condition, so the search stops at the first missing method and
  // the later ids keep their former values. Names and descriptors, return type included, must
  // match the Java classes exactly; a change on either side has to be made on both.
  if ((lookup.constructor = class_path_lookup_class_.GetConstructor("(Z[Ljava/lang/String;)V")) ==
          nullptr ||
      (lookup.resolve_source_location = class_path_lookup_class_.GetInstanceMethod(
           "resolveSourceLocation",
           "(Ljava/lang/String;I)"
           "Lcom/vornel/zuraradi/zuvo/debuglets/java/ResolvedSourceLocation;")) == nullptr ||
      (lookup.find_classes_by_name = class_path_lookup_class_.GetInstanceMethod(
           "findClassesByName", "(Ljava/lang/String;)[Ljava/lang/String;")) == nullptr ||
      (lookup.compute_debuggee_uniquifier = class_path_lookup_class_.GetInstanceMethod(
           "computeDebuggeeUniquifier", "(Ljava/lang/String;)Ljava/lang/String;")) == nullptr ||
      (lookup.read_application_resource = class_path_lookup_class_.GetInstanceMethod(
           "readApplicationResource", "(Ljava/lang/String;)[Ljava/lang/String;")) == nullptr) {
    return false;
  }

  if (!resolved_source_location_class_.LoadWithClassLoader(internals_class_loader_,
                                                           kResolvedSourceLocationName)) {
    return false;
  }
  const JavaClass& location = resolved_source_location_class_;
  if ((resolved.get_error_message = location.GetInstanceMethod(
           "getErrorMessage", "()Lcom/vornel/zuraradi/zuvo/debuglets/java/FormatMessage;")) ==
          nullptr ||
      (resolved.get_class_signature =
           location.GetInstanceMethod("getClassSignature", "()Ljava/lang/String;")) == nullptr ||
      (resolved.get_method_name =
           location.GetInstanceMethod("getMethodName", "()Ljava/lang/String;")) == nullptr ||
      (resolved.get_method_descriptor =
           location.GetInstanceMethod("getMethodDescriptor", "()Ljava/lang/String;")) == nullptr ||
      (resolved.get_adjusted_line_number =
           location.GetInstanceMethod("getAdjustedLineNumber", "()I")) == nullptr) {
    return false;
  }

  if (!format_message_class_.LoadWithClassLoader(internals_class_loader_, kFormatMessageName)) {
    return false;
  }
  return (format.get_format = format_message_class_.GetInstanceMethod(
              "getFormat", "()Ljava/lang/String;")) != nullptr &&
         (format.get_parameters = format_message_class_.GetInstanceMethod(
              "getParameters", "()[Ljava/lang/String;")) != nullptr;
}

// Builds the Java object behind the query methods, and needs the classes loaded first, which the
// constructor id shows. Calling it again replaces the object; a failed call keeps the former one.
bool JvmInternals::CreateClassPathLookupInstance(bool use_jvm_class_path,
                                                 jobjectArray extra_class_path) {
  if (class_path_lookup_methods_.constructor == nullptr) {
    LOG(ERROR) << kNotInitialized;
    return false;
  }
  Stopwatch stopwatch;
  JNIEnv* env = jni();
  JniLocalRef lookup(env->NewObject(class_path_lookup_class_.get(),
                                    class_path_lookup_methods_.constructor,
                                    static_cast<jboolean>(use_jvm_class_path), extra_class_path));
  if (env->ExceptionCheck()) {
    JniLocalRef exception(env->ExceptionOccurred());
    env->ExceptionClear();
    ExceptionOr<std::nullptr_t>("new ClassPathLookup(...)", std::move(exception), nullptr)
        .LogException();
    return false;
  }
  if (lookup == nullptr) return false;
  if (class_path_lookup_ != nullptr) env->DeleteGlobalRef(class_path_lookup_);
  class_path_lookup_ = env->NewGlobalRef(lookup.get());
  LOG(INFO) << "ClassPathLookup constructor time: " << stopwatch.GetElapsedMicros()
            << " microseconds";
  return true;
}

// Turns a Java FormatMessage into the native model. A null object, a raised exception or an empty
// format gives an internal error instead, so the result always has a format to show.
FormatMessageModel JvmInternals::ConvertFormatMessage(jobject format_message) {
  if (format_message == nullptr || format_message_methods_.get_format == nullptr) {
    return ZUVO_INTERNAL_ERROR_MESSAGE;
  }
  JNIEnv* env = jni();
  FormatMessageModel message;
  if (!CallStringMethod(format_message, format_message_methods_.get_format,
                        "FormatMessage.getFormat", &message.format)) {
    return ZUVO_INTERNAL_ERROR_MESSAGE;
  }
  if (message.format.empty()) {
    LOG(ERROR) << "Empty error message format returned in FormatMessage";
    return ZUVO_INTERNAL_ERROR_MESSAGE;
  }
  JniLocalRef parameters(
      env->CallObjectMethod(format_message, format_message_methods_.get_parameters));
  if (!JniCheckNoException("FormatMessage.getParameters")) return ZUVO_INTERNAL_ERROR_MESSAGE;
  message.parameters = JniToNativeStringArray(parameters.get());
  return message;
}

// Success is told by an empty `error_message`, so callers must test it before using the other
// fields; a late failure can leave some of them already filled.
void JvmInternals::ResolveSourceLocation(const std::string& source_path, int line_number,
                                         ResolvedSourceLocation* location) {
  *location = ResolvedSourceLocation();
  // Set in advance so that the plain early returns below report a failure without building a
  // message. The line number in it is therefore the same for each of them, and the log tells which
  // step failed.
  location->error_message = ZUVO_INTERNAL_ERROR_MESSAGE;
  if (class_path_lookup_ == nullptr) {
    LOG(ERROR) << kNotInitialized;
    return;
  }
  JNIEnv* env = jni();
  JniLocalRef java_path = JniToJavaString(source_path);
  JniLocalRef result;
  if (java_path != nullptr) {
    result.reset(env->CallObjectMethod(class_path_lookup_,
                                       class_path_lookup_methods_.resolve_source_location,
                                       java_path.get(), static_cast<jint>(line_number)));
  }
  if (!JniCheckNoException("ClassPathLookup.resolveSourceLocation") || result == nullptr) return;

  const auto& methods = resolved_source_location_methods_;
  JniLocalRef error(env->CallObjectMethod(result.get(), methods.get_error_message));
  if (!JniCheckNoException("ResolvedSourceLocation.getErrorMessage")) return;
  // The Java side answered but could not resolve the location; its own message replaces the preset
  // one, and the remaining getters are not called.
  if (error != nullptr) {
    location->error_message = ConvertFormatMessage(error.get());
    LOG(INFO) << "Failed to resolve source location, source path: " << source_path
              << ", line number: " << line_number << ", error message: " << location->error_message;
    return;
  }

  if (!CallStringMethod(result.get(), methods.get_class_signature,
                        "ResolvedSourceLocation.getClassSignature", &location->class_signature)) {
    return;
  }
  if (location->class_signature.empty()) {
    LOG(ERROR) << "Empty class signature returned";
    return;
  }
  if (!CallStringMethod(result.get(), methods.get_method_name,
                        "ResolvedSourceLocation.getMethodName", &location->method_name)) {
    return;
  }
  if (location->method_name.empty()) {
    LOG(ERROR) << "Empty method name returned";
    return;
  }
  if (!CallStringMethod(result.get(), methods.get_method_descriptor,
                        "ResolvedSourceLocation.getMethodDescriptor",
                        &location->method_descriptor)) {
    return;
  }
  if (location->method_descriptor.empty()) {
    LOG(ERROR) << "Empty method descriptor returned";
    return;
  }
  location->adjusted_line_number =
      env->CallIntMethod(result.get(), methods.get_adjusted_line_number);
  if (!JniCheckNoException("ResolvedSourceLocation.getAdjustedLineNumber")) return;
  if (location->adjusted_line_number < 1) {
    LOG(ERROR) << "Invalid adjusted line number returned";
  }
  // Clearing the preset error is what marks success, so any new step that can fail belongs above
  // this line.
  location->error_message = FormatMessageModel();
}

// Returns what the Java lookup found for the name. Missing initialisation and a raised exception
// also give an empty list, so a caller cannot tell them from no match except by the log.
std::vector<std::string> JvmInternals::FindClassesByName(const std::string& class_name) {
  if (class_path_lookup_ == nullptr) {
    LOG(ERROR) << kNotInitialized;
    return {};
  }
  JniLocalRef java_name = JniToJavaString(class_name);
  JniLocalRef signatures;
  if (java_name != nullptr) {
    signatures.reset(jni()->CallObjectMethod(
        class_path_lookup_, class_path_lookup_methods_.find_classes_by_name, java_name.get()));
  }
  if (!JniCheckNoException("ClassPathLookup.findClassesByName")) return {};
  return JniToNativeStringArray(signatures.get());
}

// An empty string stands for failure, either because no lookup object was created or because the
// Java method raised.
std::string JvmInternals::ComputeDebuggeeUniquifier(const std::string& text) {
  if (class_path_lookup_ == nullptr) {
    LOG(ERROR) << kNotInitialized;
    return "";
  }
  Stopwatch stopwatch;
  JniLocalRef java_text = JniToJavaString(text);
  JniLocalRef uniquifier;
  // If the text could not be converted, the call is skipped rather than made with a null argument;
  // the check below then deals with any exception left by the conversion.
  if (java_text != nullptr) {
    uniquifier.reset(jni()->CallObjectMethod(class_path_lookup_,
                                             class_path_lookup_methods_.compute_debuggee_uniquifier,
                                             java_text.get()));
  }
  if (!JniCheckNoException("ClassPathLookup.computeDebuggeeUniquifier")) return "";
  LOG(INFO) << "ComputeDebuggeeUniquifier time: " << stopwatch.GetElapsedMicros()
            << " microseconds";
  return JniToNativeString(uniquifier.get());
}

// Returns the distinct texts that the Java side gives for the resource path, or an empty set on
// failure.
std::set<std::string> JvmInternals::ReadApplicationResource(const std::string& resource_path) {
  if (class_path_lookup_ == nullptr) {
    LOG(ERROR) << kNotInitialized;
    return {};
  }
  JniLocalRef java_path = JniToJavaString(resource_path);
  JniLocalRef texts;
  if (java_path != nullptr) {
    texts.reset(jni()->CallObjectMethod(
        class_path_lookup_, class_path_lookup_methods_.read_application_resource, java_path.get()));
  }
  if (!JniCheckNoException("ClassPathLookup.readApplicationResource")) return {};
  std::vector<std::string> found = JniToNativeStringArray(texts.get());
  // The set drops equal texts and loses the order in which they came: "b", "a", "b" becomes "a",
  // "b".
  return std::set<std::string>(found.begin(), found.end());
}

}  // namespace zuraradi::zuvo
