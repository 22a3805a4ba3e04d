/*
 * Drives one zlib inflate stream through an optional gzip header, the deflate data and a footer.
 * While first_chunk_ is true a call of UncompressAtMostOrAll may still be reading the gzip header;
 * afterwards footer_bytes_ is -1 as long as deflate data runs and counts the footer bytes once it
 * has ended. The setters record settings and mark a restart or end the stream; UncompressInit
 * resets or rebuilds it on the next call that gets past the header. Uncompress is one such call
 * followed by UncompressChunkDone, which judges the end and the footer.
 */
#include "zlibwrapper/zlibwrapper.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "core/log/check.h"
#include "core/log/log.h"

VORNEL_DEFINE_bool(flexible_with_gzip_footer, false, "Allow some illegal cases with gzip footer");

namespace {

constexpr int kWindowBits = MAX_WBITS;  // 15: zlib header and trailer
constexpr int kFooterBytes = 8;         // CRC-32 and length, each 4 bytes little-endian
constexpr size_t kMaxLoggedBytes = 20;  // of surplus input quoted in a verbose record

// zlib takes a negative window size as raw deflate without header or trailer, hence -15 instead of
// 15.
int WindowBits(bool no_header_mode) { return no_header_mode ? -kWindowBits : kWindowBits; }

// Each byte is widened before its shift, since 0x80 or more moved up 24 bits would not fit an int.
// Bytes 04 03 02 01 give 0x01020304.
uint32_t LittleEndian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string Quote(const Bytef* bytes, uint64_t len) {
  return std::string(reinterpret_cast<const char*>(bytes),
                     std::min<uint64_t>(len, kMaxLoggedBytes));
}

}  // namespace

// The zeroed stream is not set up yet: initialized_ is false, so Reinit skips its reset and
// inflateInit2_ waits for the first use.
ZLib::ZLib() : gzip_header_(std::make_unique<GZipHeader>()) {
  memset(&zstream_, 0, sizeof(zstream_));
  Reinit();
  init_settings_ = Settings{dictionary_, dict_len_, no_header_mode_};
}

ZLib::~ZLib() { EndStream(); }

void ZLib::Reinit() {
  dictionary_ = nullptr;
  dict_len_ = 0;
  no_header_mode_ = false;
  gzip_header_mode_ = false;
  report_stream_end_ = false;
  if (initialized_) {
    if (inflateReset2(&zstream_, kWindowBits) == Z_OK) {
      // The recorded dictionary is left alone, so if it was not null, UncompressInit sees a
      // difference from the cleared setting and rebuilds the stream.
      init_settings_.no_header_mode = false;
    } else {
      EndStream();
    }
  }
  crc_ = 0;
  uncompressed_size_ = 0;
  footer_bytes_ = -1;
  RestartStream();
}

// The dictionary check sees the new mode, so a dictionary must be cleared before raw mode is
// turned on.
void ZLib::SetNoHeaderMode(bool no_header_mode) {
  no_header_mode_ = no_header_mode;
  if (no_header_mode == init_settings_.no_header_mode) {
    RestartStream();  // the stream is reset at its next use
  } else {
    EndStream();  // set up afresh at its next use
  }
  if (dictionary_ != nullptr && (no_header_mode_ || gzip_header_mode_)) {
    LOG(FATAL) << "Incompatible params: require zlib headers with preset dictionary";
  }
}

void ZLib::SetGzipHeaderMode(bool gzip_header_mode) {
  gzip_header_mode_ = gzip_header_mode;
  // The inflate stream can stay set up: gzip_header_ reads the member header, and the window bits
  // do not depend on this mode.
  RestartStream();
  if (dictionary_ != nullptr && gzip_header_mode_) {
    LOG(FATAL) << "Incompatible params: require zlib headers with preset dictionary";
  }
}

void ZLib::SetDictionary(const Bytef* dictionary, uInt dict_len) {
  dictionary_ = dictionary;
  // Length 0 makes a null dictionary compare equal to the defaults in init_settings_, so
  // UncompressInit can reset the stream instead of rebuilding it.
  dict_len_ = dictionary == nullptr ? 0 : dict_len;
  RestartStream();
  if (dictionary_ != nullptr && (no_header_mode_ || gzip_header_mode_)) {
    LOG(FATAL) << "Incompatible params: require zlib headers with preset dictionary";
  }
}

void ZLib::EndStream() {
  if (!initialized_) return;
  inflateEnd(&zstream_);
  initialized_ = false;
}

// Only marks the restart; UncompressInit resets inflate later. The footer, CRC and size are kept
// because UncompressChunkDone calls this before it compares them.
void ZLib::RestartStream() {
  first_chunk_ = true;
  gzip_header_->Reset();
}

void ZLib::UncompressErrorInit() {
  EndStream();
  RestartStream();
}

// zlib returns Z_DATA_ERROR when the dictionary's Adler-32 is not the one the stream names;
// init_settings_ changes only on success.
int ZLib::SetDictionaryOnStream() {
  const int err = inflateSetDictionary(&zstream_, dictionary_, dict_len_);
  if (err == Z_OK) {
    init_settings_.dictionary = dictionary_;
    init_settings_.dict_len = dict_len_;
  }
  return err;
}

int ZLib::UncompressInit(Bytef* dest, uint64_t* destLen, const Bytef* source,
                         uint64_t* sourceLen) {
  // avail_in and avail_out are uInt, so the casts below would cut longer lengths short.
  if (*sourceLen > UINT_MAX || *destLen > UINT_MAX) return Z_BUF_ERROR;
  zstream_.next_in = const_cast<Bytef*>(source);
  zstream_.avail_in = static_cast<uInt>(*sourceLen);
  zstream_.next_out = dest;
  zstream_.avail_out = static_cast<uInt>(*destLen);
  // In mid-stream only the buffers change; a reset would lose inflate's window and position.
  if (!first_chunk_) return Z_OK;

  if (initialized_) {
    if (init_settings_.dictionary == dictionary_ && init_settings_.dict_len == dict_len_) {
      if (inflateReset2(&zstream_, WindowBits(no_header_mode_)) == Z_OK) {
        init_settings_.no_header_mode = no_header_mode_;
        return Z_OK;
      }
      UncompressErrorInit();
    } else {
      EndStream();
    }
  }
  zstream_.zalloc = Z_NULL;
  zstream_.zfree = Z_NULL;
  zstream_.opaque = Z_NULL;
  // This is the function behind the inflateInit2 macro; zlib checks the version and structure size
  // passed to it against its own.
  const int err = inflateInit2_(&zstream_, WindowBits(no_header_mode_), ZLIB_VERSION,
                                static_cast<int>(sizeof(z_stream)));
  if (err != Z_OK) return err;
  init_settings_.no_header_mode = no_header_mode_;
  initialized_ = true;
  return Z_OK;
}

int ZLib::UncompressAtMostOrAll(Bytef* dest, uint64_t* destLen, const Bytef* source,
                                uint64_t* sourceLen, int flush) {
  if (first_chunk_) {
    // Cleared here and not in RestartStream, as UncompressChunkDone still reads the count after
    // restarting.
    footer_bytes_ = -1;
    if (gzip_header_mode_) {
      // The header reader counts in int; longer input could not be inflated in one call anyway.
      if (*sourceLen > INT_MAX) return Z_BUF_ERROR;
      const char* header_end = nullptr;
      const GZipHeader::Status status = gzip_header_->ReadMore(
          reinterpret_cast<const char*>(source), static_cast<int>(*sourceLen), &header_end);
      switch (status) {
        case GZipHeader::INCOMPLETE_HEADER:
          *destLen = 0;
          *sourceLen = 0;  // all of it was header
          // first_chunk_ stays true, so the next call returns to gzip_header_, which resumes where
          // it stopped.
          return Z_OK;
        case GZipHeader::INVALID_HEADER:
          RestartStream();
          return Z_DATA_ERROR;
        case GZipHeader::COMPLETE_HEADER: {
          const Bytef* body = reinterpret_cast<const Bytef*>(header_end);
          *sourceLen -= static_cast<uint64_t>(body - source);
          source = body;
          crc_ = crc32(0, Z_NULL, 0);
          break;
        }
        default:
          LOG(FATAL) << "Unexpected gzip header parsing result: " << static_cast<int>(status);
      }
    }
  } else if (footer_bytes_ >= 0) {
    // The deflate stream has ended: what comes now is footer.
    if (static_cast<uint64_t>(footer_bytes_) + *sourceLen > kFooterBytes &&
        !FLAGS_flexible_with_gzip_footer) {
      VLOG(1) << "UncompressChunkOrAll: Received "
              << (static_cast<uint64_t>(footer_bytes_) + *sourceLen - kFooterBytes)
              << " extra bytes after gzip footer: " << Quote(source, *sourceLen);
      RestartStream();
      return Z_DATA_ERROR;
    }
    // With 5 bytes kept and 6 arriving, n is 3 and the other 3 are reported as unconsumed; only
    // the flag lets such a surplus get this far.
    const uint64_t n = std::min<uint64_t>(kFooterBytes - footer_bytes_, *sourceLen);
    if (n > 0) memcpy(footer_ + footer_bytes_, source, n);
    footer_bytes_ += static_cast<int>(n);
    *sourceLen -= n;
    *destLen = 0;
    // Z_OK even with report_stream_end_ set: the call that met the end has already reported it.
    return Z_OK;
  }

  int err = UncompressInit(dest, destLen, source, sourceLen);
  if (err != Z_OK) {
    LOG(WARNING) << "ZLib: UncompressInit: Error: " << err << "SourceLen: " << *sourceLen;
    return err;
  }
  // zlib's totals run over the whole stream, so a call's share is a difference: total_out going
  // from 100 to 150 gives *destLen 50.
  const uLong total_in_before = zstream_.total_in;
  const uLong total_out_before = zstream_.total_out;

  if (first_chunk_) {
    if (dictionary_ != nullptr && (no_header_mode_ || gzip_header_mode_)) {
      err = SetDictionaryOnStream();
      if (err != Z_OK) {
        LOG(WARNING) << "inflateSetDictionary: Error: " << err << " dict_len: " << dict_len_;
        UncompressErrorInit();
        return err;
      }
    }
    // Cleared even if the input ended with the gzip header, so that the next piece is not parsed
    // as a header. The early return below spares inflate a call without input, which it would
    // answer with Z_BUF_ERROR.
    first_chunk_ = false;
    if (*sourceLen == 0) {
      *destLen = 0;
      return Z_OK;
    }
  }

  err = inflate(&zstream_, flush);
  // inflate stops behind the zlib header when it needs a dictionary, and the second call goes on
  // from the same buffers. With no dictionary set, Z_NEED_DICT falls to the last branch below and
  // is returned.
  if (dictionary_ != nullptr && err == Z_NEED_DICT) {
    err = SetDictionaryOnStream();
    if (err != Z_OK) {
      LOG(WARNING) << "UncompressChunkOrAll: failed in inflateSetDictionary : " << err;
      UncompressErrorInit();
      return err;
    }
    err = inflate(&zstream_, flush);
  }

  const uint64_t bytes_read = zstream_.total_in - total_in_before;
  CHECK(source + bytes_read <= source + *sourceLen);
  *sourceLen = zstream_.avail_in;

  const int stream_end_result = report_stream_end_ ? Z_STREAM_END : Z_OK;
  // With 5 bytes behind the stream, all 5 are kept and later calls may add 3. With 12, the flag
  // keeps 8 and leaves 4 unconsumed; without it they are a data error.
  if (err == Z_STREAM_END && footer_bytes_ < kFooterBytes &&
      (zstream_.avail_in <= kFooterBytes || FLAGS_flexible_with_gzip_footer)) {
    // The bytes right after the deflate data are the footer.
    const uInt n = std::min<uInt>(zstream_.avail_in, kFooterBytes);
    if (n > 0) memcpy(footer_, zstream_.next_in, n);
    footer_bytes_ = static_cast<int>(n);
    *sourceLen -= n;
    err = stream_end_result;
  } else if ((err == Z_OK || err == Z_STREAM_END) && zstream_.avail_in == 0) {
    err = err == Z_STREAM_END ? stream_end_result : Z_OK;
  } else if (err == Z_STREAM_END) {
    VLOG(1) << "UncompressChunkOrAll: Received some extra data, bytes total: "
            << zstream_.avail_in
            << " bytes: " << Quote(zstream_.next_in, zstream_.avail_in);
    UncompressErrorInit();
    return Z_DATA_ERROR;
  } else if (err == Z_BUF_ERROR || (err == Z_OK && zstream_.avail_in > 0)) {
    // Z_OK with input left but no room becomes Z_BUF_ERROR. The stream is kept, so the caller can
    // go on with the unconsumed input and more room.
    if (zstream_.avail_out == 0) err = Z_BUF_ERROR;
  } else {
    VLOG(1) << "UncompressChunkOrAll: Error: " << err << " avail_out: " << zstream_.avail_out;
    UncompressErrorInit();
    return err;
  }

  uncompressed_size_ = zstream_.total_out;
  *destLen = zstream_.total_out - total_out_before;
  // Runs for Z_BUF_ERROR too, so the CRC covers output delivered before the room ran out.
  if (gzip_header_mode_) crc_ = crc32(crc_, dest, static_cast<uInt>(*destLen));
  return err;
}

// Once footer_bytes_ is 0 or more, the empty call below returns Z_OK without reaching inflate, and
// the verdict rests on the footer alone.
bool ZLib::UncompressChunkDone() {
  if (first_chunk_ || !initialized_) {
    // No deflate data came (at most part of a gzip header): the reader must not carry that part
    // into the next stream.
    RestartStream();
    return false;
  }
  // No input and no room: inflate can only tell whether the stream has ended. zlib refuses a
  // null output pointer even with no room, so it gets one that is never written.
  Bytef no_room = 0;
  uint64_t dest_len = 0;
  uint64_t source_len = 0;
  const int err = UncompressAtMostOrAll(&no_room, &dest_len, &no_room, &source_len, Z_FINISH);
  if (err == Z_BUF_ERROR) {  // the stream had not ended
    UncompressErrorInit();
    return false;
  }
  if (err != Z_OK) return false;

  RestartStream();
  if (FLAGS_flexible_with_gzip_footer) return true;
  // A partly received footer, say 5 bytes, fails in every mode.
  if (footer_bytes_ != -1 && footer_bytes_ != 0 && footer_bytes_ != kFooterBytes) return false;
  if (!gzip_header_mode_) return true;
  // The footer holds the CRC first and the length at offset 4. The cast takes the size modulo
  // 2^32, so 4294967301 bytes match a stored 5.
  return footer_bytes_ == kFooterBytes &&
         LittleEndian32(footer_ + 4) == static_cast<uint32_t>(uncompressed_size_) &&
         LittleEndian32(footer_) == static_cast<uint32_t>(crc_);
}

int ZLib::Uncompress(Bytef* dest, uint64_t* destLen, const Bytef* source, uint64_t sourceLen) {
  const int err = UncompressAtMostOrAll(dest, destLen, source, &sourceLen, Z_FINISH);
  // Here running out of room or input ends the stream, whereas UncompressAtMostOrAll alone keeps
  // it for another call.
  if (err == Z_BUF_ERROR) {
    UncompressErrorInit();
    return Z_BUF_ERROR;
  }
  if (err != Z_OK && err != Z_STREAM_END) {
    RestartStream();
    return err;
  }
  // The end reported as Z_STREAM_END is still subject to the footer rules.
  return UncompressChunkDone() ? err : Z_DATA_ERROR;
}
