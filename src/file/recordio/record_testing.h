// For tests: a message whose serialisation is exactly a given string of bytes (so that tests can
// write chosen record payloads through RecordWriter), and a strict reader of record files.
//
// The reader checks every frame: the header check, the kind, the presence of the whole payload,
// the payload check and the layout of groups (an equal-length group's length byte and count, a
// mixed-length group's trailer of lengths). It never trusts a length before the header check has
// confirmed it and never allocates by a length read from the file: records are views into the
// bytes it was given. It stops at the first frame that is bad or cut short.
#ifndef FILE_RECORDIO_RECORD_TESTING_H_
#define FILE_RECORDIO_RECORD_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "msg/message_lite.h"

namespace recordio_testing {

class RawMessage : public msg::MessageLite {
 public:
  explicit RawMessage(std::string bytes = "") : bytes_(std::move(bytes)) {}
  // Claims `size` bytes without holding them (for the serialiser's size limit).
  void set_claimed_size(size_t size) { claimed_size_ = size; }

  std::string GetTypeName() const override { return "recordio_testing.RawMessage"; }
  MessageLite* New(msg::Arena*) const override { return new RawMessage; }
  void Clear() override { bytes_.clear(); }
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(const MessageLite& other) override;
  size_t ByteSizeLong() const override;
  int GetCachedSize() const override { return static_cast<int>(ByteSizeLong()); }
  const char* _InternalParse(const char*, msg::internal::ParseContext*) override { return nullptr; }
  uint8_t* _InternalSerialize(uint8_t* ptr, msg::io::EpsCopyOutputStream* stream) const override;

 private:
  std::string bytes_;
  size_t claimed_size_ = 0;
};

struct Frame {
  int64_t offset;
  int kind;
  int64_t length;  // payload bytes
};

struct ReadResult {
  std::vector<std::string_view> records;  // groups unpacked, in file order
  std::vector<Frame> frames;              // the good frames
  int64_t bad_offset = -1;                // the frame where reading stopped; -1: read to the end
  bool torn = false;                      // that frame is cut short by the end of the bytes
  std::string why;                        // what was wrong with it
};

ReadResult ReadRecordFile(std::string_view bytes);

}  // namespace recordio_testing

#endif  // FILE_RECORDIO_RECORD_TESTING_H_
