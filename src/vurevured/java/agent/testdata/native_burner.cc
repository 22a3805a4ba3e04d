// The native half of the packed profiling program, loaded by Java with System.load: a thread the
// JVM never hears of that burns CPU in one known C++ function, the process's CPU clock, and the
// agent's CPU profile written to a Java stream through the function the agent exports, looked up
// by name as any library of the process would.
#include <dlfcn.h>
#include <jni.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace {

int64_t CpuNanos(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

pthread_t burner;
int64_t burn_nanos = 0;

}  // namespace

namespace agent_e2e {

// Spins until this thread has used `nanos` of CPU time.
__attribute__((noinline)) uint64_t BurnCpuInNativeThread(int64_t nanos) {
  const int64_t end = CpuNanos(CLOCK_THREAD_CPUTIME_ID) + nanos;
  uint64_t x = 1;
  while (CpuNanos(CLOCK_THREAD_CPUTIME_ID) < end) {
    for (int i = 0; i < 10000; ++i) x = x * 2862933555777941757ULL + 3037000493ULL;
    asm volatile("" : "+r"(x));
  }
  return x;
}

}  // namespace agent_e2e

extern "C" {

JNIEXPORT void JNICALL Java_com_vornel_agenttest_NativeBurner_start(JNIEnv*, jclass,
                                                                    jlong nanos) {
  burn_nanos = nanos;
  pthread_create(
      &burner, nullptr,
      [](void*) -> void* {
        static std::atomic<uint64_t> sink;
        sink = agent_e2e::BurnCpuInNativeThread(burn_nanos);
        return nullptr;
      },
      nullptr);
}

JNIEXPORT void JNICALL Java_com_vornel_agenttest_NativeBurner_join(JNIEnv*, jclass) {
  pthread_join(burner, nullptr);
}

JNIEXPORT jlong JNICALL Java_com_vornel_agenttest_NativeBurner_processCpuNanos(JNIEnv*, jclass) {
  return CpuNanos(CLOCK_PROCESS_CPUTIME_ID);
}

JNIEXPORT jlong JNICALL Java_com_vornel_agenttest_NativeBurner_threadCpuNanos(JNIEnv*, jclass) {
  return CpuNanos(CLOCK_THREAD_CPUTIME_ID);
}

// False when the program does not export the function.
JNIEXPORT jboolean JNICALL Java_com_vornel_agenttest_NativeBurner_writeCpuProfile(JNIEnv* env,
                                                                                jclass,
                                                                                jobject stream) {
  using Print = void (*)(JNIEnv*, jlong, jobject);
  auto print = reinterpret_cast<Print>(dlsym(RTLD_DEFAULT, "VornelPrintProfilerResults"));
  if (print == nullptr) return JNI_FALSE;
  print(env, 0, stream);
  return JNI_TRUE;
}

}  // extern "C"
