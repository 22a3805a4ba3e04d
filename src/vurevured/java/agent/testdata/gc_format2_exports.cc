// The JVM library's GC export functions of the second data format, for the shim host: loaded into
// the global scope by the test that wants them, they forward to the host's scripted double.
#include <jni.h>

// Defined by the shim host: `which` is 0 for full details, 1 for last occurrences.
extern "C" jlongArray VornelTestGcScript(JNIEnv* env, int which, jint cycle);
extern "C" jobject VornelTestJfrScript(JNIEnv* env);

extern "C" __attribute__((visibility("default"))) jlongArray JVM_ExportGCDetailsWithCycle(
    JNIEnv* env, jint cycle) {
  return VornelTestGcScript(env, 0, cycle);
}

extern "C" __attribute__((visibility("default"))) jlongArray JVM_ExportLastGCDetailsWithCycle(
    JNIEnv* env) {
  return VornelTestGcScript(env, 1, 0);
}

extern "C" __attribute__((visibility("default"))) jobject JVM_ExportJfrGcDetails(JNIEnv* env) {
  return VornelTestJfrScript(env);
}
