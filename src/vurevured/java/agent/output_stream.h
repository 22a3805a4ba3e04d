// The byte sinks of the agent's dumps. A JavaOutputStream writes to a java.io.OutputStream handed
// in by a JNI native: every Write is one byte array and one call of write([B)V, so a caller that
// must bound the size of a call cuts its data itself; it lives on the native's stack and is used
// only on that thread. A NativeOutputStream writes to a file the agent opened itself (the dumps
// taken when the VM dies); the owner opens `file_` before writing.
#ifndef VUREVURED_JAVA_AGENT_OUTPUT_STREAM_H_
#define VUREVURED_JAVA_AGENT_OUTPUT_STREAM_H_

#include <jni.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace vurevured_java_agent {

class OutputStream {
 public:
  virtual ~OutputStream() {}
  // The Java stream behind this one; fatal on streams that have none.
  virtual jobject GetJavaOutputStream() const;
  virtual bool Write(const std::string& bytes) = 0;
  virtual bool WriteJBytes(const jbyte* bytes, int32_t length) = 0;
};

class JavaOutputStream : public OutputStream {
 public:
  explicit JavaOutputStream(JNIEnv* env) : env_(env) {}

  jobject GetJavaOutputStream() const override { return stream_; }
  bool Write(const std::string& bytes) override;
  bool WriteJBytes(const jbyte* bytes, int32_t length) override;
  // Takes `stream` (a local reference the caller keeps owning) when it is a java.io.OutputStream.
  // Otherwise leaves an IllegalArgumentException pending and returns false; a failed JNI call
  // leaves an InternalError pending and returns false.
  virtual bool Initialize(jobject stream);

  int64_t bytes_written() const { return bytes_written_; }

 private:
  int64_t bytes_written_ = 0;
  JNIEnv* env_;
  jmethodID write_method_ = nullptr;
  jobject stream_ = nullptr;
};

class NativeOutputStream : public OutputStream {
 public:
  // Counts every write, also failed ones; true while the file stream has no error bit set.
  bool Write(const std::string& bytes) override;
  bool WriteJBytes(const jbyte* bytes, int32_t length) override;

  std::ofstream& file() { return file_; }
  int64_t bytes_written() const { return bytes_written_; }
  // The errno of the first write that set the stream's error bit (EIO when the stream left none);
  // 0 while every write succeeded.
  int error() const { return error_; }

 private:
  int64_t bytes_written_ = 0;
  int error_ = 0;
  std::ofstream file_;  // closed by its own destructor
};

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_OUTPUT_STREAM_H_
