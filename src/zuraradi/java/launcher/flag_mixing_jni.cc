// The Java half of flag mixing: the Java flags library's names decide which native flags stay
// among the Java program's arguments.
#include <jni.h>

#include <string>
#include <string_view>

#include "core/log/check.h"
#include "core/log/log.h"
#include "util/java/jni_helper.h"
#include "zuraradi/java/launcher/arguments.h"

namespace zuraradi_java_launcher {
namespace internal {

namespace {

// FindClass wants the slashed form of the name; the warning below prints the package with dots.
constexpr char kJavaFlagsClass[] = "com/vornel/common/flags/Flags";

}  // namespace

// Collects the names of all Java flags into a java.util.HashSet, then hands
// RemoveNativeOnlyFlagsFromJavaArgv a test that looks a name up in that set. When mixing is off or
// the flags class is absent, it returns before touching the arguments.
void Arguments::MaybeRemoveCppOnlyFlagsFromJavaArgv(JNIEnv* env) {
  if (!MixingEnabled()) return;
  // A Java program need not contain the flags library, so this one lookup may fail without ending
  // the process.
  util::java::IgnoreFailureJniHelper lookup(env);
  auto flags_class = lookup.FindClass(kJavaFlagsClass);
  if (flags_class == nullptr) {
    LOG(WARNING) << "(-Dvornel.mix.lang.flags) C++ flags on Java's argv won't be removed, because "
                    "com.vornel.common.flags package is not found.";
    return;
  }
  // Once the flags class is found, the remaining lookups and calls go through a helper set to
  // fatal severity.
  util::java::LoggingJniHelper jni(env, core::LogSeverity::kFatal);
  auto hash_set_class = jni.FindClass("java/util/HashSet");
  auto flag_info_class = jni.FindClass("com/vornel/common/flags/FlagInfo");
  auto collection_class = jni.FindClass("java/util/Collection");
  auto iterator_class = jni.FindClass("java/util/Iterator");
  jmethodID all_flags =
      jni.GetStaticMethodID(flags_class.get(), "allFlags", "()Ljava/util/Collection;");
  jmethodID set_init = jni.GetMethodID(hash_set_class.get(), "<init>", "()V");
  jmethodID add_all = jni.GetMethodID(hash_set_class.get(), "addAll", "(Ljava/util/Collection;)Z");
  jmethodID contains = jni.GetMethodID(hash_set_class.get(), "contains", "(Ljava/lang/Object;)Z");
  jmethodID names = jni.GetMethodID(flag_info_class.get(), "names", "()Ljava/util/List;");
  jmethodID iterator =
      jni.GetMethodID(collection_class.get(), "iterator", "()Ljava/util/Iterator;");
  jmethodID has_next = jni.GetMethodID(iterator_class.get(), "hasNext", "()Z");
  jmethodID next = jni.GetMethodID(iterator_class.get(), "next", "()Ljava/lang/Object;");

  auto o_allflags = jni.CallStaticObjectMethod(flags_class.get(), all_flags);
  CHECK(o_allflags.get() != nullptr) << "o_allflags.get() != nullptr";
  auto known = jni.NewObject(hash_set_class.get(), set_init);
  // The iterator comes through the Collection interface, so the concrete class that allFlags
  // returns does not matter.
  auto it = jni.CallObjectMethod(o_allflags.get(), iterator);
  while (jni.CallBooleanMethod(it.get(), has_next) == JNI_TRUE) {
    auto info = jni.CallObjectMethod(it.get(), next);
    auto info_names = jni.CallObjectMethod(info.get(), names);
    // One flag may have several names and all of them go in. The result only says whether the set
    // grew, so it is ignored.
    jni.CallBooleanMethod(known.get(), add_all, info_names.get());
  }

  RemoveNativeOnlyFlagsFromJavaArgv([&](std::string_view name) {
    // The set compares by String equality, so the name must become a Java string; its length is
    // passed because a string_view need not end in a null.
    auto text = util::java::MakeScopedLocalRef(
        env, MakeJavaString(env, name.data(), name.size(), kEncodingPlatform));
    return jni.CallBooleanMethod(known.get(), contains, text.get()) == JNI_TRUE;
  });
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
