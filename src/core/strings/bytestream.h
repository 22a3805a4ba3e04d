// Abstract byte streams: a `strings::ByteSink` accepts appended bytes, a `strings::ByteSource`
// yields bytes in contiguous chunks. Producers that do not know where their output goes write
// into a sink; consumers read a source without knowing its storage.
//
// Neither interface locks: one sink or source is used by one thread at a time. Sinks and sources
// are owned by their creators and passed by pointer.
//
// Write protocol of GetAppendBuffer: ask for at least min_capacity bytes (offering a scratch
// buffer and a hint of the size wanted), write at most the returned size, then call Append with
// the returned pointer and the count written. A sink that handed out its own storage recognises
// the pointer and commits without copying; the scratch buffer is copied. The buffer is valid only
// until the next operation on the sink.
#ifndef CORE_STRINGS_BYTESTREAM_H_
#define CORE_STRINGS_BYTESTREAM_H_

#include <cstddef>
#include <string_view>

namespace strings {

// An identity token per class: the address of a one-byte object private to T.
struct TypeId {
  template <typename T>
  static const void* For() {
    static const char token = 0;
    return &token;
  }
};

class ByteSink {
 public:
  ByteSink() = default;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  virtual ~ByteSink() = default;

  // Appends n bytes.
  virtual void Append(const char* bytes, size_t n) = 0;
  // Appends bytes that live in memory owned elsewhere. The sink may keep a reference to them
  // instead of copying, and calls deleter(arg) exactly once when it no longer needs them.
  virtual void AppendExternalMemory(std::string_view data, void* arg, void (*deleter)(void*)) = 0;
  // The smallest length for which AppendExternalMemory is worth its bookkeeping in this sink.
  virtual size_t MinAppendExternalMemoryLength() const = 0;
  // A writable buffer of at least min_capacity bytes; its size is stored in *allocated_size.
  // The default hands out the scratch buffer, which must hold at least min_capacity (>= 1) bytes.
  virtual char* GetAppendBuffer(size_t min_capacity, size_t desired_capacity_hint, char* scratch,
                                size_t scratch_capacity, size_t* allocated_size);
  // Pushes out anything buffered; the default has nothing to push.
  virtual void Flush() {}
  // The identity of the implementing class (see TypeId), so that a source can recognise a sink
  // it can hand storage to directly.
  virtual const void* GetTypeId() const = 0;
};

class ByteSource {
 public:
  ByteSource() = default;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;
  virtual ~ByteSource() = default;

  // Bytes left.
  virtual size_t Available() const = 0;
  // The next contiguous chunk; empty only when nothing is left. Valid until the next operation.
  virtual std::string_view Peek() = 0;
  // Consumes n bytes; n must not exceed Available().
  virtual void Skip(size_t n) = 0;
  // Copies the next n bytes into the sink and consumes them. The default copies chunk by chunk;
  // a source that runs dry logs an error and stops short.
  virtual void CopyTo(ByteSink* sink, size_t n);
};

}  // namespace strings

#endif  // CORE_STRINGS_BYTESTREAM_H_
