// A program with the launcher's signal interposition that runs a JVM under the failure handler.
//
//   jvm_crash_probe CLASSES java-faults [InitVornel flags]: 100,000 NullPointerExceptions from
//       compiled code and a caught StackOverflowError; prints "survived N true" and exits 0.
//   jvm_crash_probe CLASSES native-fault [InitVornel flags]: a JNI method writes through null;
//       the JVM writes its error report and aborts, and the failure handler reports the fault at
//       that abort: the process ends by SIGABRT.
//
// The JVM's error file goes to $VORNEL_STATUS_DIR/hs_err.log.
#include <dlfcn.h>
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/init_vornel.h"
#include "zuraradi/java/launcher/signal_interception.h"

namespace {

constexpr int kNullReads = 100000;

__attribute__((noinline, no_sanitize("address", "undefined"))) void WriteThroughNull(JNIEnv*,
                                                                                      jclass) {
  volatile int* volatile target = nullptr;
  *target = 1;
  asm volatile("");
}

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "probe: %s\n", what);
  _exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  zuraradi_java_launcher::InterceptSignals();
  if (argc < 3) Fail("usage: jvm_crash_probe CLASSES java-faults|native-fault [flags]");
  const std::string classes = argv[1];
  const std::string mode = argv[2];
  // InitVornel sees the program name and the flags after the mode.
  argv[2] = argv[0];
  int init_argc = argc - 2;
  char** init_argv = argv + 2;
  InitVornel(init_argv[0], &init_argc, &init_argv, true);

  void* library = dlopen(VORNEL_JVM_LIBRARY, RTLD_NOW);
  if (library == nullptr) Fail(dlerror());
  using CreateFn = jint (*)(JavaVM**, void**, void*);
  auto create = reinterpret_cast<CreateFn>(dlsym(library, "JNI_CreateJavaVM"));
  if (create == nullptr) Fail("no JNI_CreateJavaVM");
  const char* status_dir = getenv("VORNEL_STATUS_DIR");
  if (status_dir == nullptr) Fail("VORNEL_STATUS_DIR is not set");
  std::vector<std::string> texts = {"-Xmx64m", "-Djava.class.path=" + classes,
                                    "-XX:ErrorFile=" + std::string(status_dir) + "/hs_err.log"};
  std::vector<JavaVMOption> options;
  for (std::string& text : texts) options.push_back({text.data(), nullptr});
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_6;
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  if (create(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) Fail("JNI_CreateJavaVM");
  jclass cls = env->FindClass("CrashSignals");
  if (cls == nullptr) Fail("no class CrashSignals");
  JNINativeMethod native = {const_cast<char*>("writeThroughNull"), const_cast<char*>("()V"),
                            reinterpret_cast<void*>(WriteThroughNull)};
  if (env->RegisterNatives(cls, &native, 1) != 0) Fail("RegisterNatives");

  if (mode == "java-faults") {
    const jint caught = env->CallStaticIntMethod(
        cls, env->GetStaticMethodID(cls, "nullReads", "(I)I"), kNullReads);
    const jboolean overflowed =
        env->CallStaticBooleanMethod(cls, env->GetStaticMethodID(cls, "overflow", "()Z"));
    if (env->ExceptionCheck()) Fail("exception left over");
    printf("survived %d %s\n", static_cast<int>(caught), overflowed ? "true" : "false");
    fflush(stdout);
    _exit(0);
  }
  if (mode == "native-fault") {
    env->CallStaticVoidMethod(cls, env->GetStaticMethodID(cls, "writeThroughNull", "()V"));
    Fail("the native fault returned");
  }
  Fail("unknown mode");
}
