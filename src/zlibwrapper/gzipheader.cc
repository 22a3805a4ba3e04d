/*
 * Steps through a gzip member header one state at a time, so that input cut at any byte is resumed
 * by the next call. ReadMore runs a switch in a loop: the fixed bytes are checked or stepped over,
 * then an optional field is passed only if its bit is set in flags_. The object holds no pointer
 * into the input. Neither COMPLETE_HEADER nor INVALID_HEADER resets it, so the caller must call
 * Reset before the next header.
 */
#include "zlibwrapper/gzipheader.h"

#include <algorithm>
#include <cstring>

#include "core/log/check.h"

namespace {

constexpr uint8_t kMagicId1 = 0x1f;
constexpr uint8_t kMagicId2 = 0x8b;
constexpr uint8_t kMethodDeflate = 8;

// FLG bits of the optional fields; FTEXT (0x01) and the reserved bits are ignored.
constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
// Masking FLG with these lets flags_ == 0 mean that no optional field is left; a kept FTEXT bit
// would never be cleared.
constexpr uint8_t kOptionalFieldFlags = kFlagHeaderCrc | kFlagExtra | kFlagName | kFlagComment;

}  // namespace

// The ++state_ steps rely on the order of the State enum, so a new state must go in at its place
// in the header.
GZipHeader::Status GZipHeader::ReadMore(const char* inbuf, int inbuf_len,
                                        const char** header_end) {
  CHECK(inbuf_len >= 0);
  const uint8_t* pos = reinterpret_cast<const uint8_t*>(inbuf);
  const uint8_t* const end = pos + inbuf_len;

  while (pos < end) {
    switch (state_) {
      case IN_HEADER_ID1:
        if (*pos != kMagicId1) return INVALID_HEADER;
        ++pos;
        ++state_;
        break;
      case IN_HEADER_ID2:
        if (*pos != kMagicId2) return INVALID_HEADER;
        ++pos;
        ++state_;
        break;
      case IN_HEADER_CM:
        if (*pos != kMethodDeflate) return INVALID_HEADER;
        ++pos;
        ++state_;
        break;
      case IN_HEADER_FLG:
        flags_ = *pos & kOptionalFieldFlags;
        ++pos;
        ++state_;
        break;
      case IN_HEADER_MTIME_BYTE_0:
      case IN_HEADER_MTIME_BYTE_1:
      case IN_HEADER_MTIME_BYTE_2:
      case IN_HEADER_MTIME_BYTE_3:
      case IN_HEADER_XFL:
      case IN_HEADER_OS:
        ++pos;
        ++state_;
        break;
      case IN_XLEN_BYTE_0:
        if ((flags_ & kFlagExtra) == 0) {
          // Nothing is consumed here: the same byte is looked at again in the next state.
          state_ = IN_FNAME;
          break;
        }
        extra_length_ = *pos;
        ++pos;
        state_ = IN_XLEN_BYTE_1;
        break;
      case IN_XLEN_BYTE_1:
        // The low byte comes first: 0x34 then 0x12 give 52 + 18 * 256 = 4660.
        extra_length_ = static_cast<uint16_t>(extra_length_ + *pos * 256);
        ++pos;
        state_ = IN_FEXTRA;
        [[fallthrough]];  // an empty extra field ends here, with or without more input
      case IN_FEXTRA: {
        // With 10 bytes of the field to go and 4 bytes of input, 4 are skipped and 6 remain for
        // the next call.
        const uint16_t skip =
            static_cast<uint16_t>(std::min<ptrdiff_t>(end - pos, extra_length_));
        pos += skip;
        extra_length_ = static_cast<uint16_t>(extra_length_ - skip);
        if (extra_length_ == 0) {
          flags_ &= static_cast<uint8_t>(~kFlagExtra);
          state_ = IN_FNAME;
        }
        break;
      }
      case IN_FNAME:
      case IN_FCOMMENT: {
        const uint8_t flag = state_ == IN_FNAME ? kFlagName : kFlagComment;
        if (flags_ & flag) {
          const void* nul = memchr(pos, '\0', end - pos);
          // state_ and the flag stay as they are, so the next call goes on looking for the zero
          // byte.
          if (nul == nullptr) return INCOMPLETE_HEADER;  // all of it was the text
          pos = static_cast<const uint8_t*>(nul) + 1;
          flags_ &= static_cast<uint8_t>(~flag);
        }
        ++state_;
        break;
      }
      case IN_FHCRC_BYTE_0:
        if ((flags_ & kFlagHeaderCrc) == 0) {
          state_ = IN_DONE;
          break;
        }
        ++pos;
        state_ = IN_FHCRC_BYTE_1;
        break;
      case IN_FHCRC_BYTE_1:
        ++pos;
        flags_ &= static_cast<uint8_t>(~kFlagHeaderCrc);
        state_ = IN_DONE;
        break;
      case IN_DONE:
        *header_end = reinterpret_cast<const char*>(pos);
        return COMPLETE_HEADER;
    }
  }

  // Out of input: past the fixed part with no optional field left, the header is complete.
  if (state_ >= IN_XLEN_BYTE_0 && flags_ == 0) {
    *header_end = reinterpret_cast<const char*>(pos);
    // Reporting this now matters when the input ends with the header: INCOMPLETE_HEADER would make
    // the caller wait for more header.
    return COMPLETE_HEADER;
  }
  return INCOMPLETE_HEADER;
}
