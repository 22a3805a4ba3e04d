// Fuzz target: coded and gzip streams.
//
// The input is inflated through GzipInputStream read in small pieces (with BackUp and Skip) and,
// when it is one whole gzip or zlib stream, must inflate to what zlib itself makes of it. Then the
// input is compressed with GzipOutputStream in the format and buffer size its first byte picks,
// and must come back unchanged through GzipInputStream, read as raw bytes through a
// CodedInputStream, and parsed as wire data to the same fields as from the flat bytes.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/log/check.h"
#include "msg/io/array_input_stream.h"
#include "msg/io/coded_input_stream.h"
#include "msg/io/gzip_input_stream.h"
#include "msg/io/gzip_output_stream.h"
#include "msg/io/string_output_stream.h"
#include "msg/unknown_field_set.h"

namespace {

using msg::io::GzipInputStream;
using msg::io::GzipOutputStream;

constexpr size_t kGzipFuzzMaxInflatedBytes = size_t{1} << 20;

// Everything the stream hands out, backing up and skipping now and then as `pattern` says.
std::string DrainGzipStream(GzipInputStream* stream, uint8_t pattern) {
  std::string out;
  const void* data;
  int size;
  int step = 0;
  while (out.size() < kGzipFuzzMaxInflatedBytes && stream->Next(&data, &size)) {
    CHECK(size >= 0);
    ++step;
    if ((pattern >> (step % 8)) & 1 && size > 1) {
      // Take half, give the rest back: the next Next hands it out again.
      out.append(static_cast<const char*>(data), static_cast<size_t>(size / 2));
      stream->BackUp(size - size / 2);
      continue;
    }
    out.append(static_cast<const char*>(data), static_cast<size_t>(size));
  }
  CHECK(stream->ByteCount() == static_cast<int64_t>(out.size()))
      << stream->ByteCount() << " against " << out.size();
  return out;
}

// zlib's inflation of one whole stream (gzip or zlib by its header), or false when `bytes` is not
// exactly one.
bool ZlibInflateWhole(std::string_view bytes, std::string* out) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  char buffer[4096];
  int result;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    result = inflate(&z, Z_NO_FLUSH);
    out->append(buffer, sizeof(buffer) - z.avail_out);
  } while (result == Z_OK && out->size() < kGzipFuzzMaxInflatedBytes);
  const bool whole = result == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const uint8_t knobs = size == 0 ? 0 : data[0];
  const int block_size = 1 + knobs % 13;
  const int buffer_size = 16 + (knobs >> 4) * 61;

  {
    msg::io::ArrayInputStream raw(data, static_cast<int>(size), block_size);
    GzipInputStream gunzip(&raw, GzipInputStream::AUTO, buffer_size);
    const std::string inflated = DrainGzipStream(&gunzip, knobs);
    std::string expected;
    if (ZlibInflateWhole(bytes, &expected) && expected.size() < kGzipFuzzMaxInflatedBytes) {
      CHECK(inflated == expected) << inflated.size() << " bytes against " << expected.size();
    }
  }

  GzipOutputStream::Options options;
  options.format = (knobs & 1) ? GzipOutputStream::ZLIB : GzipOutputStream::GZIP;
  options.buffer_size = buffer_size;
  options.compression_level = knobs % 10;
  std::string compressed;
  {
    msg::io::StringOutputStream sink(&compressed);
    GzipOutputStream gzip(&sink, options);
    size_t written = 0;
    void* chunk;
    int chunk_size;
    while (written < size && gzip.Next(&chunk, &chunk_size)) {
      const size_t n = std::min(static_cast<size_t>(chunk_size), size - written);
      std::memcpy(chunk, data + written, n);
      written += n;
      gzip.BackUp(chunk_size - static_cast<int>(n));
    }
    CHECK(written == size);
    CHECK(gzip.Close()) << gzip.ZlibErrorMessage();
  }
  const GzipInputStream::Format format =
      (knobs & 2) ? GzipInputStream::AUTO
                  : ((knobs & 1) ? GzipInputStream::ZLIB : GzipInputStream::GZIP);
  {
    msg::io::ArrayInputStream raw(compressed.data(), static_cast<int>(compressed.size()),
                                  block_size);
    GzipInputStream gunzip(&raw, format, buffer_size);
    CHECK(DrainGzipStream(&gunzip, static_cast<uint8_t>(~knobs)) == bytes);
  }
  {
    msg::io::ArrayInputStream raw(compressed.data(), static_cast<int>(compressed.size()),
                                  block_size);
    GzipInputStream gunzip(&raw, format, buffer_size);
    msg::io::CodedInputStream coded(&gunzip);
    std::string read;
    CHECK(coded.ReadString(&read, static_cast<int>(size)));
    CHECK(read == bytes);
    uint8_t extra;
    CHECK(!coded.ReadRaw(&extra, 1));
  }
  {
    msg::UnknownFieldSet flat;
    const bool accepted = flat.ParseFromArray(data, static_cast<int>(size));
    msg::io::ArrayInputStream raw(compressed.data(), static_cast<int>(compressed.size()),
                                  block_size);
    GzipInputStream gunzip(&raw, format, buffer_size);
    msg::UnknownFieldSet streamed;
    CHECK(streamed.ParseFromZeroCopyStream(&gunzip) == accepted);
    if (accepted) {
      std::string a, b;
      flat.SerializeToString(&a);
      streamed.SerializeToString(&b);
      CHECK(a == b);
    }
  }
  return 0;
}
