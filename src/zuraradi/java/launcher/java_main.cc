// The main class and the Java main call: which class is the program, the Java side's native
// dependencies, the conversion of native texts into Java strings, and `main` on the VM thread.
#include <jni.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/check.h"
#include "core/log/log.h"
#include "util/java/jni_helper.h"
#include "util/utf8/rune.h"
#include "util/utf8/utf8_range.h"
#include "vurevured/java/agent/public/vm_access.h"
#include "zuraradi/java/launcher/arguments.h"
#include "zuraradi/java/launcher/internal/launcher_common.h"
#include "zuraradi/java/launcher/jar_handler.h"
#include "zuraradi/java/launcher/launcher.h"
#include "zuraradi/java/launcher/launcher_flags.h"
#include "zuraradi/java/launcher/launcher_main.h"

namespace zuraradi_java_launcher {

namespace {

using internal::ArgumentEncoding;
using internal::Arguments;
using internal::kLauncherHelperClass;
using util::java::LoggingJniHelper;

constexpr char kLauncherExportClass[] = "com/vornel/zuraradi/java/launcher/LauncherExport";
// LauncherHelper.checkAndLoadMain's mode for a class name (rather than a jar file).
constexpr jint kLoadMainByClassName = 1;
// The first JDK versions whose launcher helper may read the manifest from a jar its caller
// opened, and may record a main method other than a static one of a String[].
constexpr int kFirstJdkWithOpenedJarHelper = 22;
constexpr int kFirstJdkWithMainChoice = 21;

// A new byte[] holding `length` bytes of `text`; fatal when the JVM refuses.
jbyteArray NewByteArrayOf(JNIEnv* env, const char* text, size_t length) {
  jbyteArray bytes = env->NewByteArray(static_cast<jsize>(length));
  CHECK(bytes != nullptr) << "NewByteArray(" << length << ")";
  env->SetByteArrayRegion(bytes, 0, static_cast<jsize>(length),
                          reinterpret_cast<const jbyte*>(text));
  CHECK(!env->ExceptionCheck()) << "SetByteArrayRegion(" << length << ")";
  return bytes;
}

// A new Java string holding well-formed UTF-8 `bytes`, decoded here: the UTF-16 units the JDK's
// UTF-8 decoder gives for the same bytes, without running that decoder in the JVM at start-up.
jstring NewStringFromWellFormedUtf8(JNIEnv* env, std::string_view bytes) {
  std::vector<jchar> units;
  units.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    Rune rune;
    at += static_cast<size_t>(chartorune(&rune, bytes.data() + at));
    if (rune < 0x10000) {
      units.push_back(static_cast<jchar>(rune));
    } else {
      rune -= 0x10000;
      units.push_back(static_cast<jchar>(0xD800 + (rune >> 10)));
      units.push_back(static_cast<jchar>(0xDC00 + (rune & 0x3FF)));
    }
  }
  jstring string = env->NewString(units.data(), static_cast<jsize>(units.size()));
  CHECK(string != nullptr && !env->ExceptionCheck()) << "NewString(" << bytes << ")";
  return string;
}

// The class `class_name` (JNI form) of the system class loader's class path, loaded but not
// initialized; null when it is not there. Asked through Class.forName(Module, String), which
// answers null for a class it does not find: a JNI FindClass of an absent class throws a
// ClassNotFoundException inside the JVM, and a debugger attached at start (jdb's default "catch
// uncaught java.lang.Throwable") stops the program at it as at an uncaught exception, although
// the launcher clears it. When the question itself fails, the class is looked up with FindClass.
util::java::ScopedLocalRef<jclass> FindClassPathClassOrNull(JNIEnv* env, const char* class_name) {
  util::java::IgnoreFailureJniHelper jni(env);
  util::java::ScopedLocalRef<jclass> class_class = jni.FindClass("java/lang/Class");
  util::java::ScopedLocalRef<jclass> loader_class = jni.FindClass("java/lang/ClassLoader");
  if (class_class != nullptr && loader_class != nullptr) {
    jmethodID system_loader = jni.GetStaticMethodID(loader_class.get(), "getSystemClassLoader",
                                                    "()Ljava/lang/ClassLoader;");
    jmethodID unnamed_module =
        jni.GetMethodID(loader_class.get(), "getUnnamedModule", "()Ljava/lang/Module;");
    jmethodID for_name = jni.GetStaticMethodID(class_class.get(), "forName",
                                               "(Ljava/lang/Module;Ljava/lang/String;)"
                                               "Ljava/lang/Class;");
    if (system_loader != nullptr && unnamed_module != nullptr && for_name != nullptr) {
      util::java::ScopedLocalRef<jobject> loader =
          jni.CallStaticObjectMethod(loader_class.get(), system_loader);
      util::java::ScopedLocalRef<jobject> module =
          loader == nullptr ? util::java::MakeScopedLocalRef<jobject>(env, nullptr)
                            : jni.CallObjectMethod(loader.get(), unnamed_module);
      std::string binary_name = class_name;
      std::replace(binary_name.begin(), binary_name.end(), '/', '.');
      util::java::ScopedLocalRef<jstring> name = jni.NewStringUTF(binary_name.c_str());
      if (module != nullptr && name != nullptr) {
        util::java::ScopedLocalRef<jobject> found =
            jni.CallStaticObjectMethod(class_class.get(), for_name, module.get(), name.get());
        if (!jni.failed()) {
          return util::java::MakeScopedLocalRef(env, static_cast<jclass>(found.release()));
        }
      }
    }
  }
  return jni.FindClass(class_name);
}

}  // namespace

void LauncherMain::SetUpMainClass() {
  const std::string flag_class = core::GetFlag(FLAGS_jar_main_class);
  if (impl_->deploy_jar_mode) {
    if (!flag_class.empty()) {
      LOG(INFO) << "Ignoring JAR manifest's main class " << impl_->main_class.first
                << "! Replaced by " << flag_class;
      impl_->main_class = {flag_class, internal::kEncodingPlatform};
    }
    return;
  }
  if (args_->HasClassname()) {
    impl_->main_class = {args_->classname(), args_->classname_encoding()};
  } else if (!args_->jar_file().empty()) {
    SetUpMainClassFromJar();
  } else {
    LOG(QFATAL) << "Could not find or load main class";
  }
  if (!flag_class.empty()) {
    LOG(WARNING) << "Ignoring --jar_main_class=" << flag_class
                 << "; this flag is used only for executable deploy jars. Please see the "
                    "launcher's documentation (README.md) for how to run a deploy jar.";
  }
}

void LauncherMain::SetUpMainClassFromJar() {
  const std::string& jar = args_->jar_file();
  CHECK(!jar.empty() && jar[0] == '/') << "!jarfile.empty() && jarfile[0] == '/'";
  internal::JarHandler handler(jar);
  std::string main_class = handler.MainClass();
  if (!handler.IsZip()) LOG(QFATAL) << "Could not open JAR file: " << jar;
  if (main_class.empty()) LOG(QFATAL) << "Could not find main class from JAR file: " << jar;
  impl_->main_class = {std::move(main_class), internal::kEncodingUtf8};
}

void LauncherMain::RunJavaMainInJVMThread() const {
  const std::pair<std::string, ArgumentEncoding> main_class = impl_->main_class;
  const int argc = args_->java_argc();
  char** argv = args_->java_argv();
  const std::string jar = args_->jar_file();
  JniResult result = Launcher::InvokeInVmThread([main_class, argc, argv, jar](JNIEnv* env) {
    internal::LauncherMainImpl::JavaMain(env, main_class, argc, argv, jar);
    return jvalue{};
  });
  internal::LauncherMainImpl::CheckSuccess(result);
}

namespace internal {

void Arguments::LoadNativeCodeDeps(JNIEnv* env) {
  if (!core::GetFlag(FLAGS_native_deps_auto_load)) return;
  util::java::ScopedLocalRef<jclass> export_class =
      FindClassPathClassOrNull(env, kLauncherExportClass);
  if (export_class == nullptr) {
    LOG(WARNING) << "This binary appears to not have any native code dependencies. Skipping "
                    "native code setup.";
    return;
  }
  LoggingJniHelper jni(env, core::LogSeverity::kFatal);
  jmethodID load = jni.GetStaticMethodID(export_class.get(), "loadFromLauncher", "()V");
  util::java::ThrowingJniHelper call(env, "java/lang/InternalError");
  call.CallStaticVoidMethod(export_class.get(), load);
  if (env->ExceptionCheck()) {
    LOG(WARNING) << "Problem happened in native code setup.";
    LOG(WARNING) << jni.ExceptionDescribe();
    env->ExceptionClear();
    return;
  }
  VLOG(2) << "Java Launcher loaded application's native code dependencies.";
}

jstring Arguments::MakeJavaString(JNIEnv* env, const char* text, size_t length,
                                  ArgumentEncoding encoding) {
  LoggingJniHelper jni(env, core::LogSeverity::kFatal);
  if (encoding == kEncodingModifiedUtf8 || encoding == kEncodingModifiedUtf8Too) {
    // The JVM reads up to a NUL: the `length` bytes are copied to end in one of their own.
    return static_cast<jstring>(jni.NewStringUTF(std::string(text, length).c_str()).release());
  }
  if (encoding == kEncodingUtf8) {
    // Well-formed text converts the same in native code; malformed text keeps the JDK decoder's
    // replacement of bad sequences.
    const std::string_view utf8_text(text, length);
    if (utf8_range::IsStructurallyValid(utf8_text)) {
      return NewStringFromWellFormedUtf8(env, utf8_text);
    }
    auto string_class = jni.FindClass("java/lang/String");
    jmethodID constructor =
        jni.GetMethodID(string_class.get(), "<init>", "([BLjava/nio/charset/Charset;)V");
    auto charsets = jni.FindClass("java/nio/charset/StandardCharsets");
    jfieldID utf8_field =
        env->GetStaticFieldID(charsets.get(), "UTF_8", "Ljava/nio/charset/Charset;");
    CHECK(utf8_field != nullptr) << "GetStaticFieldID(StandardCharsets, UTF_8)";
    util::java::ScopedLocalRef<jobject> utf8 = util::java::MakeScopedLocalRef(
        env, env->GetStaticObjectField(charsets.get(), utf8_field));
    auto bytes = util::java::MakeScopedLocalRef(env, NewByteArrayOf(env, text, length));
    return static_cast<jstring>(
        jni.NewObject(string_class.get(), constructor, bytes.get(), utf8.get()).release());
  }
  auto helper = jni.FindClass(kLauncherHelperClass);
  jmethodID make = jni.GetStaticMethodID(helper.get(), "makePlatformString",
                                         "(Z[B)Ljava/lang/String;");
  auto bytes = util::java::MakeScopedLocalRef(env, NewByteArrayOf(env, text, length));
  return static_cast<jstring>(
      jni.CallStaticObjectMethod(helper.get(), make, JNI_TRUE, bytes.get()).release());
}

void LauncherMainImpl::JavaMain(JNIEnv* env,
                                const std::pair<std::string, ArgumentEncoding>& main_class,
                                int argc, char** argv, const std::string& jar) {
  if (env == nullptr) LOG(QFATAL) << "env != nullptr: Received an invalid JNIEnv pointer";
  jclass clazz = MainClassObject(env, main_class, jar);
  if (clazz == nullptr) {
    CHECK(env->ExceptionCheck()) << "the main class was not loaded, and no exception says why";
    // As `java`: this line, then the exception, described as one `main` throws (status 1).
    fprintf(stderr,
            "Error: A JNI error has occurred, please check your installation and try again\n");
    return;
  }
  jobjectArray args = CreateJObjectArrayForJavaArgs(env, argc, argv);
  const MainMethodKind kind = ChosenMainMethod(env);
  const char* signature = kind.takes_arguments ? "([Ljava/lang/String;)V" : "()V";
  // Looking `main` up initialises the class (`checkAndLoadMain` has already found the method), as
  // does making the instance an instance `main` runs on: an exception the static initialiser or
  // the constructor throws stays pending, reported like one `main` throws.
  if (kind.is_static) {
    jmethodID main = env->GetStaticMethodID(clazz, "main", signature);
    CHECK(main != nullptr || env->ExceptionCheck())
        << "GetStaticMethodID(main) failed without an exception";
    // A plain call: an exception `main` throws stays pending for the VM thread to report.
    if (main != nullptr && kind.takes_arguments) env->CallStaticVoidMethod(clazz, main, args);
    if (main != nullptr && !kind.takes_arguments) env->CallStaticVoidMethod(clazz, main);
  } else {
    jmethodID constructor = env->GetMethodID(clazz, "<init>", "()V");
    jobject instance = constructor != nullptr ? env->NewObject(clazz, constructor) : nullptr;
    jmethodID main = instance != nullptr ? env->GetMethodID(clazz, "main", signature) : nullptr;
    CHECK(main != nullptr || env->ExceptionCheck())
        << "the instance main method was not found, and no exception says why";
    if (main != nullptr && kind.takes_arguments) env->CallVoidMethod(instance, main, args);
    if (main != nullptr && !kind.takes_arguments) env->CallVoidMethod(instance, main);
    if (instance != nullptr) env->DeleteLocalRef(instance);
  }
  env->DeleteGlobalRef(args);
  env->DeleteGlobalRef(clazz);
}

LauncherMainImpl::MainMethodKind LauncherMainImpl::ChosenMainMethod(JNIEnv* env) {
  MainMethodKind kind;
  // JDK 17's helper takes only a static main of a String[], and has neither field: they are not
  // looked for there, since a missing one costs an exception (which -Xlog:exceptions shows).
  if (vurevured_java_agent::VMAccess::CreateInstance()->JdkMajorVersion() <
      kFirstJdkWithMainChoice) {
    return kind;
  }
  LoggingJniHelper jni(env, core::LogSeverity::kFatal);
  auto helper = jni.FindClass(kLauncherHelperClass);
  jfieldID is_static = env->GetStaticFieldID(helper.get(), "isStaticMain", "Z");
  jfieldID no_arguments =
      is_static != nullptr ? env->GetStaticFieldID(helper.get(), "noArgMain", "Z") : nullptr;
  if (no_arguments == nullptr) {
    env->ExceptionClear();
    return kind;
  }
  kind.is_static = env->GetStaticBooleanField(helper.get(), is_static) == JNI_TRUE;
  kind.takes_arguments = env->GetStaticBooleanField(helper.get(), no_arguments) != JNI_TRUE;
  return kind;
}

bool LauncherMainImpl::ReadJarManifest(JNIEnv* env, jclass helper, const std::string& jar) {
  auto jar_string = util::java::MakeScopedLocalRef(
      env, Arguments::MakeJavaString(env, jar.c_str(), jar.size(), kEncodingPlatform));
  // JDK 17's helper reads the jar by its name, JDK 25's one its caller has opened. A method
  // that is not there costs an exception (which -Xlog:exceptions shows): the one this JDK's
  // version makes likely is looked for first.
  const bool opened_first = vurevured_java_agent::VMAccess::CreateInstance()->JdkMajorVersion() >=
                            kFirstJdkWithOpenedJarHelper;
  jmethodID by_name = nullptr;
  jmethodID by_file = nullptr;
  for (int attempt = 0; attempt < 2 && by_name == nullptr && by_file == nullptr; ++attempt) {
    if ((attempt == 0) == opened_first) {
      by_file = env->GetStaticMethodID(helper, "getMainClassFromJar",
                                       "(Ljava/util/jar/JarFile;)Ljava/lang/String;");
    } else {
      by_name = env->GetStaticMethodID(helper, "getMainClassFromJar",
                                       "(Ljava/lang/String;)Ljava/lang/String;");
    }
    if (by_name == nullptr && by_file == nullptr) env->ExceptionClear();
  }
  CHECK(by_name != nullptr || by_file != nullptr) << "LauncherHelper has no getMainClassFromJar";
  // The launcher's helper reports a jar it cannot use and ends the program itself; another
  // exception (a signature that does not verify) stays pending for the caller.
  if (by_name != nullptr) {
    util::java::MakeScopedLocalRef(
        env, env->CallStaticObjectMethod(helper, by_name, jar_string.get()));
    return !env->ExceptionCheck();
  }
  // The caller of the helper that reads an opened jar reports an I/O failure through the
  // helper's abort, as that JDK's own launcher does.
  LoggingJniHelper jni(env, core::LogSeverity::kFatal);
  auto jar_file_class = jni.FindClass("java/util/jar/JarFile");
  jmethodID open = jni.GetMethodID(jar_file_class.get(), "<init>", "(Ljava/lang/String;)V");
  jmethodID close = jni.GetMethodID(jar_file_class.get(), "close", "()V");
  auto jar_file = util::java::MakeScopedLocalRef(
      env, env->NewObject(jar_file_class.get(), open, jar_string.get()));
  if (!env->ExceptionCheck()) {
    util::java::MakeScopedLocalRef(
        env, env->CallStaticObjectMethod(helper, by_file, jar_file.get()));
    util::java::ScopedLocalRef<jthrowable> failure =
        util::java::MakeScopedLocalRef(env, env->ExceptionOccurred());
    env->ExceptionClear();
    env->CallVoidMethod(jar_file.get(), close);
    env->ExceptionClear();
    if (failure != nullptr) env->Throw(failure.get());
  }
  if (!env->ExceptionCheck()) return true;
  util::java::ScopedLocalRef<jthrowable> failure =
      util::java::MakeScopedLocalRef(env, env->ExceptionOccurred());
  env->ExceptionClear();
  auto io_exception = jni.FindClass("java/io/IOException");
  if (!env->IsInstanceOf(failure.get(), io_exception.get())) {
    env->Throw(failure.get());
    return false;
  }
  jmethodID abort = jni.GetStaticMethodID(
      helper, "abort", "(Ljava/lang/Throwable;Ljava/lang/String;[Ljava/lang/Object;)V");
  auto object_class = jni.FindClass("java/lang/Object");
  auto abort_args = jni.NewObjectArray(1, object_class.get(), jar_string.get());
  auto key = jni.NewStringUTF("java.launcher.jar.error1");
  env->CallStaticVoidMethod(helper, abort, failure.get(), key.get(), abort_args.get());
  return false;
}

jclass LauncherMainImpl::MainClassObject(
    JNIEnv* env, const std::pair<std::string, ArgumentEncoding>& main_class,
    const std::string& jar) {
  LoggingJniHelper jni(env, core::LogSeverity::kFatal);
  auto helper = jni.FindClass(kLauncherHelperClass);
  if (helper == nullptr) return nullptr;
  if (!jar.empty() && !ReadJarManifest(env, helper.get(), jar)) return nullptr;
  jmethodID check_and_load = jni.GetStaticMethodID(helper.get(), "checkAndLoadMain",
                                                   "(ZILjava/lang/String;)Ljava/lang/Class;");
  auto name = util::java::MakeScopedLocalRef(
      env, Arguments::MakeJavaString(env, main_class.first.c_str(), main_class.first.size(),
                                     main_class.second));
  // A class that is missing or cannot link is reported by the helper, which ends the program;
  // another exception (a class loader's, a signature's) stays pending for the caller.
  auto loaded = util::java::MakeScopedLocalRef(
      env, env->CallStaticObjectMethod(helper.get(), check_and_load, JNI_TRUE,
                                       kLoadMainByClassName, name.get()));
  if (loaded == nullptr || env->ExceptionCheck()) return nullptr;
  return static_cast<jclass>(env->NewGlobalRef(loaded.get()));
}

jobjectArray LauncherMainImpl::CreateJObjectArrayForJavaArgs(JNIEnv* env, int argc, char** argv) {
  CHECK(argc >= 0) << "argc >= 0";
  CHECK(argv != nullptr) << "argv != nullptr";
  CHECK(env != nullptr) << "jni_env != nullptr";
  LoggingJniHelper jni(env, core::LogSeverity::kFatal);
  auto string_class = jni.FindClass("java/lang/String");
  auto array = jni.NewObjectArray(argc, string_class.get(), nullptr);
  for (int i = 0; i < argc; ++i) {
    CHECK(argv[i] != nullptr) << "argv[i]";
    auto element = util::java::MakeScopedLocalRef(
        env, Arguments::MakeJavaString(env, argv[i], strlen(argv[i]), kEncodingPlatform));
    jni.SetObjectArrayElement(array.get(), i, element.get());
  }
  return static_cast<jobjectArray>(env->NewGlobalRef(array.get()));
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
