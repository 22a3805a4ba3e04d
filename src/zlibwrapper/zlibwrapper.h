// ZLib: a small decompressor over zlib's inflate. It expands a zlib stream, or a raw deflate
// stream in no-header mode, or a gzip member in gzip-header mode (which needs no-header mode too:
// GZipHeader consumes the member header and the deflate data behind it is raw), either in one
// call (Uncompress) or fed piece by piece (UncompressAtMostOrAll, finished by
// UncompressChunkDone).
//
// After the deflate stream ends, up to 8 following bytes are kept as the footer (CRC-32 and
// length modulo 2^32, little-endian, as gzip writes them). Without --flexible_with_gzip_footer a
// stream must be followed by exactly 0 or 8 bytes (9 or more are an error as soon as they
// arrive), and in gzip-header mode by exactly 8 whose length and CRC match what was produced;
// with the flag, bytes past the footer are left unconsumed and the footer is not compared.
//
// One inflate stream is kept and reset rather than rebuilt while the mode and the dictionary stay
// the same. Results are zlib's codes (Z_OK 0, Z_STREAM_END 1, Z_NEED_DICT 2, Z_STREAM_ERROR -2,
// Z_DATA_ERROR -3, Z_MEM_ERROR -4, Z_BUF_ERROR -5). After an error the object stays usable: the
// next call starts a new stream. An object belongs to one thread at a time.
#ifndef ZLIBWRAPPER_ZLIBWRAPPER_H_
#define ZLIBWRAPPER_ZLIBWRAPPER_H_

#include <zlib.h>

#include <cstdint>
#include <memory>

#include "base/commandlineflags.h"
#include "zlibwrapper/gzipheader.h"

VORNEL_DECLARE_bool(flexible_with_gzip_footer);

class ZLib {
 public:
  ZLib();
  ~ZLib();
  ZLib(const ZLib&) = delete;
  ZLib& operator=(const ZLib&) = delete;

  // Settings back to their defaults (no dictionary, zlib header expected, no gzip header, the
  // stream's end reported as 0), ready for a new stream.
  void Reinit();

  // true: raw deflate data without the zlib header and Adler-32 trailer.
  void SetNoHeaderMode(bool no_header_mode);
  // true: the data begins with a gzip member header, parsed here; the footer is checked.
  void SetGzipHeaderMode(bool gzip_header_mode);
  // A preset dictionary for streams that ask for one (zlib header mode only); the bytes must
  // outlive their use. Null clears it.
  void SetDictionary(const Bytef* dictionary, uInt dict_len);
  // true: the end of the deflate stream is reported as Z_STREAM_END instead of 0.
  void SetReportStreamEnd(bool report_stream_end) { report_stream_end_ = report_stream_end; }

  // Expands all of `source` into `dest` (capacity `*destLen`, replaced by the bytes produced).
  // 0 on success; Z_BUF_ERROR when `dest` is too small or the input ends before the stream;
  // Z_DATA_ERROR for corrupt data, surplus input or a failed footer check.
  int Uncompress(Bytef* dest, uint64_t* destLen, const Bytef* source, uint64_t sourceLen);

  // Feeds one piece: `*destLen` becomes the bytes produced, `*sourceLen` the bytes of `source`
  // left unconsumed. `flush` is zlib's flush mode.
  int UncompressAtMostOrAll(Bytef* dest, uint64_t* destLen, const Bytef* source,
                            uint64_t* sourceLen, int flush);

  // Ends a stream fed in pieces: true when it ended properly and its footer is acceptable.
  bool UncompressChunkDone();

 private:
  struct Settings {
    const Bytef* dictionary = nullptr;
    uInt dict_len = 0;
    bool no_header_mode = false;
  };

  // Points the stream at the buffers and, at the start of a stream, resets or sets it up.
  int UncompressInit(Bytef* dest, uint64_t* destLen, const Bytef* source, uint64_t* sourceLen);
  // Drops the inflate stream after an error; the next call starts afresh.
  void UncompressErrorInit();
  // Ends the inflate stream if it is set up.
  void EndStream();
  // The next call starts a new stream.
  void RestartStream();
  int SetDictionaryOnStream();

  // Settings.
  const Bytef* dictionary_ = nullptr;
  uInt dict_len_ = 0;
  bool no_header_mode_ = false;
  bool gzip_header_mode_ = false;
  bool report_stream_end_ = false;
  Settings init_settings_;  // as the inflate stream was last set up

  z_stream zstream_;
  bool initialized_ = false;  // zstream_ is set up
  bool first_chunk_ = true;   // the next call starts a new stream

  uLong crc_ = 0;                   // CRC-32 of the bytes produced (gzip-header mode)
  uint64_t uncompressed_size_ = 0;  // zlib's total_out after the last call
  int footer_bytes_ = -1;           // -1 while the deflate stream runs; else 0..8 kept
  unsigned char footer_[8] = {};
  std::unique_ptr<GZipHeader> gzip_header_;
};

#endif  // ZLIBWRAPPER_ZLIBWRAPPER_H_
