/*
 * Carries dump bytes into a Java stream through JNI or into a file. In both sinks the string write
 * only forwards to the raw-byte write, so counting and failure detection sit in one place per
 * sink. The Java sink needs a successful Initialize before its first write, because that stores
 * the stream and the method id. A failed Java write leaves an exception pending, while the file
 * sink keeps an error number.
 */
#include "vurevured/java/agent/output_stream.h"

#include <cerrno>

#include "core/log/log.h"
#include "util/java/jni_helper.h"
#include "util/java/scoped_local_ref.h"

namespace vurevured_java_agent {

namespace {

constexpr char kNotAnOutputStream[] =
    "OutputStream::Initialize was given a jobject that is not a java.io.OutputStream!";

}  // namespace

jobject OutputStream::GetJavaOutputStream() const {
  LOG(FATAL) << "GetJavaOutputStream called on non-JavaOutputStream";
  return nullptr;
}

bool JavaOutputStream::Initialize(jobject stream) {
  util::java::ThrowingJniHelper helper(env_, "java/lang/InternalError");
  util::java::ScopedLocalRef<jclass> output_stream = helper.FindClass("java/io/OutputStream");
  if (helper.failed()) return false;
  if (env_->IsInstanceOf(stream, output_stream.get())) {
    write_method_ = helper.GetMethodID(output_stream.get(), "write", "([B)V");
    stream_ = stream;
    return !helper.failed();
  }
  util::java::ScopedLocalRef<jclass> illegal_argument =
      helper.FindClass("java/lang/IllegalArgumentException");
  if (!helper.failed()) helper.ThrowNew(illegal_argument.get(), kNotAnOutputStream);
  return false;
}

bool JavaOutputStream::WriteJBytes(const jbyte* bytes, int32_t length) {
  util::java::ThrowingJniHelper helper(env_, "java/lang/InternalError");
  util::java::ScopedLocalRef<jbyteArray> array = helper.NewByteArray(length);
  if (helper.failed()) return false;
  helper.SetByteArrayRegion(array.get(), 0, length, bytes);
  if (!helper.failed()) helper.CallVoidMethod(stream_, write_method_, array.get());
  if (helper.failed()) return false;
  // Reached only when Java's write returned without an exception, so a refused array adds nothing
  // to the count.
  bytes_written_ += length;
  return true;
}

bool JavaOutputStream::Write(const std::string& bytes) {
  return WriteJBytes(reinterpret_cast<const jbyte*>(bytes.data()),
                     static_cast<int32_t>(bytes.size()));
}

bool NativeOutputStream::WriteJBytes(const jbyte* bytes, int32_t length) {
  // Cleared so that a value left by some earlier call is not taken for the cause of this write's
  // failure.
  errno = 0;
  file_.write(reinterpret_cast<const char*>(bytes), length);
  bytes_written_ += length;
  const bool good = file_.rdstate() == std::ios_base::goodbit;
  // The zero test keeps the first cause: error bits stay set on the stream, so later writes fail
  // too.
  if (!good && error_ == 0) error_ = errno != 0 ? errno : EIO;
  return good;
}

bool NativeOutputStream::Write(const std::string& bytes) {
  return WriteJBytes(reinterpret_cast<const jbyte*>(bytes.data()),
                     static_cast<int32_t>(bytes.size()));
}

}  // namespace vurevured_java_agent
