// stats_norvik::CID: a request's sched context (user, isolation class, service class) kept as one
// text "user+isolation+service" with the offsets of the second and third parts.
//
// Invariants: no offset or length exceeds 32767; the bytes at isolation_start - 1 and
// service_start - 1 are '+' in a text that Build made; bit 15 of buffer_size set means no buffer
// is owned (an empty CID holds 0xffff there and length 0). A CID whose length is 0 or whose text
// is "++" carries no sched context. Values are used by one thread at a time.
#ifndef STATS_NORVIK_CID_H_
#define STATS_NORVIK_CID_H_

#include <cstdint>
#include <string_view>

namespace stats_norvik {

class CID {
 public:
  static constexpr uint16_t kNotOwned = 0x8000;
  static constexpr uint16_t kEmptyBufferSize = 0xffff;
  static constexpr int kMaxLength = 32767;

  CID() = default;
  CID(const CID&) = delete;
  CID& operator=(const CID&) = delete;
  ~CID() { Release(); }

  // Fills the CID from three parts, cutting them (the user first, then the isolation class, then
  // the service class) so that the whole text stays within kMaxLength bytes.
  static void Build(CID* cid, std::string_view user, std::string_view isolation_class,
                    std::string_view service_class);

  // Copies length, offsets and bytes of `other`, reusing the owned buffer when it is large
  // enough; an empty `other` empties this CID.
  void CopyFrom(const CID& other);

  // The parts; a '+' before a part's end is dropped only when it is there.
  std::string_view user() const { return Part(0, isolation_start_); }
  std::string_view isolation_class() const { return Part(isolation_start_, service_start_); }
  std::string_view service_class() const { return Part(service_start_, length_ + 1); }
  std::string_view text() const { return std::string_view(data_, length_); }

  uint16_t buffer_size() const { return buffer_size_; }
  int16_t isolation_start() const { return isolation_start_; }
  int16_t service_start() const { return service_start_; }
  int16_t length() const { return length_; }
  // Whether the CID carries a sched context.
  bool HasSchedContext() const { return length_ != 0 && text() != "++"; }

 private:
  bool owns_buffer() const { return (buffer_size_ & kNotOwned) == 0; }
  void Release();
  // The text from `begin` up to the '+' before `next_start` when that byte is one, else up to
  // `next_start`; clamped to the text.
  std::string_view Part(int begin, int next_start) const;

  char* data_ = nullptr;
  uint16_t buffer_size_ = kEmptyBufferSize;
  int16_t isolation_start_ = 0;
  int16_t service_start_ = 0;
  int16_t length_ = 0;
};

}  // namespace stats_norvik

#endif  // STATS_NORVIK_CID_H_
