// GZipHeader: an incremental reader of a gzip member header (RFC 1952). It is fed the input in
// pieces and keeps its place between calls, so a header may be split anywhere; it checks the magic
// bytes and the method, and skips the optional fields (extra field, file name, comment, header
// CRC) without keeping or verifying them.
//
// State: `state_` is the position in the header (0..17, see ReadMore); `flags_` holds the optional
// fields still to be passed (FLG masked with the field bits, each bit cleared once its field is
// behind); `extra_length_` is what remains of the extra field. One object belongs to one thread
// at a time.
#ifndef ZLIBWRAPPER_GZIPHEADER_H_
#define ZLIBWRAPPER_GZIPHEADER_H_

#include <cstdint>

class GZipHeader {
 public:
  enum Status {
    INCOMPLETE_HEADER = 0,  // feed more input
    COMPLETE_HEADER = 1,
    INVALID_HEADER = 2,
  };

  GZipHeader() { Reset(); }

  // Back to the start of a header.
  void Reset() {
    state_ = IN_HEADER_ID1;
    flags_ = 0;
    extra_length_ = 0;
  }

  // Consumes header bytes from `inbuf` (`inbuf_len` >= 0, else a fatal check). On
  // COMPLETE_HEADER `*header_end` is the first byte after the header; INCOMPLETE_HEADER means all
  // of the input was header. Successive calls continue the same header.
  Status ReadMore(const char* inbuf, int inbuf_len, const char** header_end);

 private:
  enum State : uint32_t {
    IN_HEADER_ID1,
    IN_HEADER_ID2,
    IN_HEADER_CM,
    IN_HEADER_FLG,
    IN_HEADER_MTIME_BYTE_0,
    IN_HEADER_MTIME_BYTE_1,
    IN_HEADER_MTIME_BYTE_2,
    IN_HEADER_MTIME_BYTE_3,
    IN_HEADER_XFL,
    IN_HEADER_OS,
    IN_XLEN_BYTE_0,
    IN_XLEN_BYTE_1,
    IN_FEXTRA,
    IN_FNAME,
    IN_FCOMMENT,
    IN_FHCRC_BYTE_0,
    IN_FHCRC_BYTE_1,
    IN_DONE,
  };

  uint32_t state_;
  uint8_t flags_;
  uint16_t extra_length_;
};

#endif  // ZLIBWRAPPER_GZIPHEADER_H_
