// The two byte-stream interfaces of the message core. Instead of copying into a caller's buffer,
// an input stream lends the caller a chunk of readable bytes and an output stream lends a chunk
// of writable space; the caller may give back the unused tail of the last chunk with BackUp.
//
// Contract shared by both interfaces:
// - Next returns false at the end of the data or on an error and then hands out nothing; a
//   successful Next may hand out a chunk of zero or more bytes, valid until the next call.
// - BackUp(count) may only follow a successful Next and returns the last count bytes of that
//   chunk: for input they become the start of the next chunk, for output they are not written.
// - ByteCount is the number of bytes consumed or produced so far, backed-up bytes excluded.
//
// A stream is used by one thread at a time. Implementations never throw.
#ifndef MSG_IO_ZERO_COPY_STREAM_H_
#define MSG_IO_ZERO_COPY_STREAM_H_

#include <cstdint>

namespace core {
class Cord;
}  // namespace core
namespace strings {
class ByteSink;
}  // namespace strings

namespace msg {
namespace io {

class ZeroCopyInputStream {
 public:
  ZeroCopyInputStream() = default;
  ZeroCopyInputStream(const ZeroCopyInputStream&) = delete;
  ZeroCopyInputStream& operator=(const ZeroCopyInputStream&) = delete;
  virtual ~ZeroCopyInputStream() = default;

  // Lends the next chunk of input. False at the end or on an error.
  virtual bool Next(const void** data, int* size) = 0;
  // Gives back the last `count` bytes of the chunk from the preceding Next.
  virtual void BackUp(int count) = 0;
  // Skips `count` bytes; false when the end (or an error) came first.
  virtual bool Skip(int count) = 0;
  // Bytes handed out and not backed up so far.
  virtual int64_t ByteCount() const = 0;

  // Appends the next `count` bytes to `cord`; false (with what there was appended) when the
  // input ends first. The default copies the chunks into cord buffers; a stream over cord
  // data may share it instead.
  virtual bool ReadCord(core::Cord* cord, int count);

  // Whether a reader may keep pointers into the chunks after further calls (the data outlives
  // the stream's own buffers).
  virtual bool AllowsAliasing() const { return false; }

  // Appends the next `count` bytes to `sink`; false when the input ends first.
  virtual bool CopyToByteSink(strings::ByteSink* sink, int count);
};

class ZeroCopyOutputStream {
 public:
  ZeroCopyOutputStream() = default;
  ZeroCopyOutputStream(const ZeroCopyOutputStream&) = delete;
  ZeroCopyOutputStream& operator=(const ZeroCopyOutputStream&) = delete;
  virtual ~ZeroCopyOutputStream() = default;

  // Lends the next chunk of writable space. False on an error.
  virtual bool Next(void** data, int* size) = 0;
  // Returns the last `count` bytes of the chunk from the preceding Next unwritten.
  virtual void BackUp(int count) = 0;
  // Bytes written so far.
  virtual int64_t ByteCount() const = 0;

  // Writes bytes that the stream may keep referring to instead of copying; the caller keeps
  // them alive as long as the stream's output. Only for streams whose AllowsAliasing is true:
  // the default ends the process.
  virtual bool WriteAliasedRaw(const void* data, int size);
  virtual bool AllowsAliasing() const { return false; }

  // Writes the cord's bytes. The default copies them into chunks; a cord-backed stream shares
  // them.
  virtual bool WriteCord(const core::Cord& cord);

  // A stream that can offer its destination as one flat buffer returns it here; the default
  // offers none.
  virtual uint8_t* InternalGetDestinationDataBuffer(int /*size*/, int /*offset*/) {
    return nullptr;
  }
};

}  // namespace io
}  // namespace msg

#endif  // MSG_IO_ZERO_COPY_STREAM_H_
