// CordByteSink: a byte sink that appends whatever is written to it to a cord, adopting external
// memory by reference (the memory's release function runs once, when the last cord sharing it
// lets it go, on whichever thread that is).
//
// No locking: one thread at a time. The cord must outlive the sink.
#ifndef CORE_STRINGS_CORD_BYTE_SINK_H_
#define CORE_STRINGS_CORD_BYTE_SINK_H_

#include <cstddef>
#include <string_view>

#include "core/strings/bytestream.h"
#include "core/strings/cord.h"

namespace strings {

class CordByteSink : public ByteSink {
 public:
  // Pieces handed over as external memory from this length on are adopted by reference.
  static constexpr size_t kMinExternalLength = 512;

  explicit CordByteSink(core::Cord* dest) : dest_(dest) {}

  void Append(const char* bytes, size_t n) override;
  void AppendExternalMemory(std::string_view data, void* arg, void (*deleter)(void*)) override;
  size_t MinAppendExternalMemoryLength() const override { return kMinExternalLength; }
  const void* GetTypeId() const override { return TypeId::For<CordByteSink>(); }

 private:
  friend class CordReader;
  core::Cord* dest_;
};

}  // namespace strings

#endif  // CORE_STRINGS_CORD_BYTE_SINK_H_
