// Natives of the hub client that keep its descriptors from the processes the program starts. A
// process started without closing the descriptors it inherits (system(3), a fork and exec in the
// program's native code) would otherwise get descriptors that the JDK opens for the hub client
// without close-on-exec and keeps open for the rest of the run: the watch service's inotify
// descriptor and wake-up socket pair, the random source of its temporary files and the socket that
// its file channels share. Under a JVM without the debugger the program has none of them.

#include <errno.h>
#include <fcntl.h>
#include <jni.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace {

void CloseOnExec(int fd) {
  if (fd < 0) return;
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The object field `name` of `object` (of signature `signature`), or null with no exception
// pending.
jobject ObjectField(JNIEnv* env, jobject object, const char* name, const char* signature) {
  jclass type = env->GetObjectClass(object);
  const jfieldID field = env->GetFieldID(type, name, signature);
  env->DeleteLocalRef(type);
  if (field == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  return env->GetObjectField(object, field);
}

// Throws IOException with `message`; returns null for the native to return.
jstring ThrowIoException(JNIEnv* env, const std::string& message) {
  zuraradi::zuvo::JniThrowNew(env, "java/io/IOException", message);
  return nullptr;
}

}  // namespace

// The native of CravelHubClientV2.writeTemporaryFile: writes `contents` into a new file of mode
// 0600 named ".XXXXXX.tmp" in `directory` and returns that name. A failure throws IOException and
// leaves no file.
extern "C" JNIEXPORT jstring JNICALL
Java_com_vornel_zuraradi_zuvo_debuglets_java_CravelHubClientV2_writeTemporaryFile(
    JNIEnv* env, jclass, jstring directory, jbyteArray contents) {
  zuraradi::zuvo::set_thread_jni(env);
  const std::string native_directory =
      zuraradi::zuvo::ModifiedUtf8ToUtf8(zuraradi::zuvo::JniToNativeString(directory));
  std::string path = native_directory + "/.XXXXXX.tmp";
  const int fd = mkostemps(path.data(), 4, O_CLOEXEC);
  if (fd < 0) return ThrowIoException(env, native_directory + ": " + strerror(errno));
  std::string bytes(static_cast<size_t>(env->GetArrayLength(contents)), '\0');
  env->GetByteArrayRegion(contents, 0, static_cast<jsize>(bytes.size()),
                          reinterpret_cast<jbyte*>(bytes.data()));
  int error = 0;
  for (size_t written = 0; written < bytes.size() && error == 0;) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  if (close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) {
    unlink(path.c_str());
    return ThrowIoException(env, path + ": " + strerror(error));
  }
  return env->NewStringUTF(path.c_str() + native_directory.size() + 1);
}

// The native of CravelHubClientV2.keepFromChildren: marks the descriptors of the JDK's Linux watch
// service `watch` close-on-exec. A watch service of another kind is left as it is.
extern "C" JNIEXPORT void JNICALL
Java_com_vornel_zuraradi_zuvo_debuglets_java_CravelHubClientV2_keepFromChildren(JNIEnv* env, jclass,
                                                                                jobject watch) {
  if (watch == nullptr) return;
  jobject poller = ObjectField(env, watch, "poller", "Lsun/nio/fs/LinuxWatchService$Poller;");
  if (poller == nullptr) return;
  jclass poller_type = env->GetObjectClass(poller);
  const jfieldID inotify = env->GetFieldID(poller_type, "ifd", "I");
  if (inotify == nullptr) env->ExceptionClear();
  const jfieldID pair = env->GetFieldID(poller_type, "socketpair", "[I");
  if (pair == nullptr) env->ExceptionClear();
  env->DeleteLocalRef(poller_type);
  if (inotify != nullptr) CloseOnExec(env->GetIntField(poller, inotify));
  auto fds = pair != nullptr ? static_cast<jintArray>(env->GetObjectField(poller, pair)) : nullptr;
  if (fds != nullptr && env->GetArrayLength(fds) == 2) {
    jint both[2];
    env->GetIntArrayRegion(fds, 0, 2, both);
    CloseOnExec(both[0]);
    CloseOnExec(both[1]);
  }
  if (fds != nullptr) env->DeleteLocalRef(fds);
  env->DeleteLocalRef(poller);
}
