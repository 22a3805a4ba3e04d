/*
 * Reads a breakpoint file whole, but only after checks on the opened descriptor, and hands the
 * bytes or the reason for failure to Java. ReadBreakpointFile does the system calls and returns an
 * outcome; the JNI entry point at the end converts the path, calls it with the effective user id
 * and turns the outcome into an array, null or an exception. Reading starts only once type, owner,
 * mode and size have all passed.
 */
#include "zuraradi/zuvo/debuglets/java/breakpoint_file.h"

#include <errno.h>
#include <fcntl.h>
#include <jni.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

namespace {

constexpr char kWritableByOthers[] =
    "it is writable by its group or by others, who could rewrite its condition or expressions, "
    "which run code in the application; only its owner may write it (chmod go-w)";
constexpr size_t kReadChunkBytes = 64 * 1024;
// The most bytes a Java array can have: the contents go to Java as one byte array, whose length a
// larger file would wrap.
constexpr size_t kMaxContentBytes = 0x7fffffff;
constexpr char kTooLarge[] = "it is larger than 2147483647 bytes, the most a Java array holds";
// In the form JNI expects for class lookup: slashes between packages and a dollar sign before the
// nested class.
constexpr char kRefusedExceptionClass[] =
    "com/vornel/zuraradi/zuvo/debuglets/java/CravelHubClientV2$RefusedFileException";

// Owns the descriptor, so each early return closes it. Copying is disabled because two owners
// would close the same number twice, and a negative value from a failed open is left alone.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  const int fd_;
};

// For every outcome without contents. Starting from a new object also means that bytes read before
// a late failure are not returned.
BreakpointFileRead Outcome(BreakpointFileRead::Outcome outcome, std::string reason) {
  BreakpointFileRead read;
  read.outcome = outcome;
  read.reason = std::move(reason);
  return read;
}

}  // namespace

BreakpointFileRead ReadBreakpointFile(const std::string& path, uid_t user) {
  using O = BreakpointFileRead::Outcome;
  // No symbolic link is followed for the file itself, and a FIFO does not block the open.
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // Saved at once, since a later library call may overwrite errno.
    const int error = errno;
    if (error == ENOENT) return Outcome(O::kGone, "");
    if (error == ELOOP) return Outcome(O::kRefused, "it is a symbolic link");
    return Outcome(O::kFailed, strerror(error));
  }
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return Outcome(O::kFailed, strerror(errno));
  if (!S_ISREG(status.st_mode)) return Outcome(O::kRefused, "it is not a regular file");
  if (status.st_uid != user && status.st_uid != 0) {
    return Outcome(O::kRefused, "it belongs to user " + std::to_string(status.st_uid) +
                                    ", not to this process's user or root");
  }
  // Mode 0620 & 0022 leaves 0020, so the file is refused; 0644 & 0022 leaves 0.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Outcome(O::kRefused, kWritableByOthers);
  if (static_cast<uint64_t>(status.st_size) > kMaxContentBytes) {
    return Outcome(O::kRefused, kTooLarge);
  }
  BreakpointFileRead read;
  read.outcome = O::kRead;
  char buffer[kReadChunkBytes];
  // Reads until end of file instead of trusting the size from fstat, as a single read may return
  // less than asked for. A signal that interrupts a read only repeats it.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Outcome(O::kFailed, strerror(errno));
    }
    // The file may grow while it is read.
    if (read.contents.size() + static_cast<size_t>(n) > kMaxContentBytes) {
      return Outcome(O::kRefused, kTooLarge);
    }
    read.contents.append(buffer, static_cast<size_t>(n));
  }
  return read;
}

}  // namespace zuraradi::zuvo

// The native of CravelHubClientV2.readBreakpointFile: the file's bytes, null when it is gone; a
// refused file throws CravelHubClientV2.RefusedFileException with the reason, a failure
// IOException.
extern "C" JNIEXPORT jbyteArray JNICALL
Java_com_vornel_zuraradi_zuvo_debuglets_java_CravelHubClientV2_readBreakpointFile(JNIEnv* env,
                                                                                  jclass,
                                                                                  jstring path) {
  using zuraradi::zuvo::BreakpointFileRead;
  // Must come first: the conversion helpers below take no JNIEnv argument.
  zuraradi::zuvo::set_thread_jni(env);
  // Java's modified UTF-8 encodes characters beyond the basic plane as surrogate pairs, so without
  // the second conversion such a path would name a different file.
  const std::string native_path =
      zuraradi::zuvo::ModifiedUtf8ToUtf8(zuraradi::zuvo::JniToNativeString(path));
  BreakpointFileRead read = zuraradi::zuvo::ReadBreakpointFile(native_path, geteuid());
  switch (read.outcome) {
    case BreakpointFileRead::Outcome::kRead:
      // Releasing the reference passes it to the Java caller.
      return static_cast<jbyteArray>(zuraradi::zuvo::JniToByteArray(read.contents).release());
    case BreakpointFileRead::Outcome::kGone:
      return nullptr;
    case BreakpointFileRead::Outcome::kRefused:
    case BreakpointFileRead::Outcome::kFailed: {
      const bool refused = read.outcome == BreakpointFileRead::Outcome::kRefused;
      zuraradi::zuvo::JniThrowNew(
          env, refused ? zuraradi::zuvo::kRefusedExceptionClass : "java/io/IOException",
          refused ? read.reason : native_path + ": " + read.reason);
      // The exception is pending, so Java never sees this null and cannot mistake it for a file
      // that is gone.
      return nullptr;
    }
  }
  return nullptr;
}
