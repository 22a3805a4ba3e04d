// Gzip compression and decompression through msg::io::GzipOutputStream and GzipInputStream
// against zlib's deflate and inflate called directly, on the same 8 MiB input (half text that
// compresses well, half of it repeated with variations) and the same output buffers.
//
// Ours compresses by writing the input through the stream's chunks into a preallocated buffer
// handed out in 64 KiB chunks; the peer deflates the whole input into that buffer in one call.
// Ours decompresses by taking every chunk the stream hands out (zero-copy, no copy made); the
// peer inflates the whole input into a preallocated output buffer.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "msg/io/array_input_stream.h"
#include "msg/io/gzip_input_stream.h"
#include "msg/io/gzip_output_stream.h"
#include "msg/io/zero_copy_stream.h"

namespace {

constexpr size_t kInputBytes = 8 << 20;
constexpr int kChunkBytes = 64 << 10;
// 15 selects the largest window, 32 KiB; adding 16 tells zlib to write and expect a gzip header
// and trailer instead of its own.
constexpr int kGzipWindowBits = 15 + 16;

std::string MakeInput() {
  // The fixed seed gives the same text on each run, so sizes and times can be compared between
  // runs.
  std::mt19937_64 rng(42);
  static const char* const kWords[] = {"request", "latency_ms", "status", "OK", "user_id",
                                       "bytes", "region", "eu-west", "cache", "miss", "hit"};
  std::string out;
  out.reserve(kInputBytes);
  while (out.size() < kInputBytes) {
    out += kWords[rng() % 11];
    out += '=';
    // The inner draw picks the range: odd gives a number below 100, even one below 1000000. This
    // mixes short values that repeat often with long ones that seldom do.
    out += std::to_string(rng() % (rng() % 2 ? 100 : 1000000));
    out += rng() % 8 == 0 ? '\n' : ' ';
  }
  // The loop stops only after passing the target, so the last record is cut to make the input
  // exactly 8 MiB.
  out.resize(kInputBytes);
  return out;
}

// Hands out a caller's buffer in fixed-size chunks.
class BufferOutputStream final : public msg::io::ZeroCopyOutputStream {
 public:
  BufferOutputStream(char* data, size_t size) : data_(data), size_(size) {}
  bool Next(void** data, int* size) override {
    // A full buffer is reported as failure, never as an empty chunk.
    if (position_ == size_) return false;
    // The last chunk may be shorter: a 100000-byte buffer is handed out as 65536 and then 34464
    // bytes.
    const size_t n = std::min(size_ - position_, static_cast<size_t>(kChunkBytes));
    *data = data_ + position_;
    *size = static_cast<int>(n);
    position_ += n;
    return true;
  }
  // `count` must not exceed the chunk last handed out, since position_ is unsigned and would wrap.
  // Moving it back also takes the unused tail out of ByteCount.
  void BackUp(int count) override { position_ -= static_cast<size_t>(count); }
  int64_t ByteCount() const override { return static_cast<int64_t>(position_); }

 private:
  char* const data_;
  const size_t size_;
  size_t position_ = 0;
};

size_t OursCompress(const std::string& input, std::vector<char>* out) {
  BufferOutputStream sink(out->data(), out->size());
  {
    msg::io::GzipOutputStream gzip(&sink);
    size_t done = 0;
    while (done < input.size()) {
      void* chunk;
      int size;
      if (!gzip.Next(&chunk, &size)) return 0;
      const size_t n = std::min(input.size() - done, static_cast<size_t>(size));
      std::memcpy(chunk, input.data() + done, n);
      done += n;
      // Returns the part of the last chunk that was not filled; otherwise its stale bytes would be
      // compressed as input. With 1000 bytes left and a 65536-byte chunk, 64536 go back.
      if (n < static_cast<size_t>(size)) gzip.BackUp(size - static_cast<int>(n));
    }
    // Close must come before the size is read from the sink: only then have the pending compressed
    // data and the gzip trailer been written out.
    if (!gzip.Close()) return 0;
  }
  return static_cast<size_t>(sink.ByteCount());
}

size_t PeerCompress(const std::string& input, std::vector<char>* out) {
  z_stream z;
  // Zeroing the struct leaves the allocator hooks null, which makes zlib use its default ones.
  std::memset(&z, 0, sizeof(z));
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return 0;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  // Z_FINISH in a single call reaches Z_STREAM_END only if the whole result fits in the buffer.
  // Anything else is returned as 0, which main treats as failure.
  const int result = deflate(&z, Z_FINISH);
  const size_t written = z.total_out;
  deflateEnd(&z);
  return result == Z_STREAM_END ? written : 0;
}

uint64_t OursDecompress(const std::vector<char>& compressed, size_t size, int buffer_size) {
  msg::io::ArrayInputStream array(compressed.data(), static_cast<int>(size));
  msg::io::GzipInputStream gzip(&array, msg::io::GzipInputStream::GZIP, buffer_size);
  const void* data;
  int chunk;
  uint64_t total = 0;
  uint8_t last = 0;
  while (gzip.Next(&data, &chunk)) {
    total += static_cast<uint64_t>(chunk);
    // Reads one byte per chunk and adds the last one to the total, as the peer does. For 8 MiB
    // ending in a space (32), both return 8388608 + 32 = 8388640.
    if (chunk > 0) last = static_cast<const uint8_t*>(data)[chunk - 1];
  }
  return total + last;
}

uint64_t PeerDecompress(const std::vector<char>& compressed, size_t size,
                        std::vector<char>* out) {
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) return 0;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  const int result = inflate(&z, Z_FINISH);
  const uint64_t total = z.total_out;
  inflateEnd(&z);
  if (result != Z_STREAM_END) return 0;
  // Indexing total - 1 relies on non-empty output, which holds here because both streams are made
  // from the 8 MiB input.
  return total + static_cast<uint8_t>((*out)[total - 1]);
}

}  // namespace

int main() {
  const std::string input = MakeInput();
  // With a null stream, deflateBound returns a conservative bound for any settings, so the peer's
  // one-call deflate has room to finish. The extra 1024 bytes are spare space for our stream's
  // output.
  std::vector<char> compressed(deflateBound(nullptr, kInputBytes) + 1024);
  std::vector<char> peer_compressed(compressed.size());
  std::vector<char> inflated(kInputBytes);

  const size_t ours_size = OursCompress(input, &compressed);
  const size_t peer_size = PeerCompress(input, &peer_compressed);
  // The order matters: PeerDecompress fills `inflated` from our compressed bytes, and only then
  // does memcmp check them against the input. zlib thus acts as an independent decoder of our
  // output before any timing starts.
  if (ours_size == 0 || peer_size == 0 ||
      PeerDecompress(compressed, ours_size, &inflated) == 0 ||
      std::memcmp(inflated.data(), input.data(), kInputBytes) != 0) {
    std::fprintf(stderr, "gzip bench: round trip failed\n");
    return 1;
  }
  std::printf("input %zu bytes; gzip output: ours %zu bytes, zlib %zu bytes\n", kInputBytes,
              ours_size, peer_size);

  bench::Options options;
  options.repetitions = 15;
  // The item count is 8, so times are reported per MiB and not per pass.
  constexpr int64_t kMiB = kInputBytes >> 20;
  const double compress_ratio = bench::Compare(
      "gzip compress 8 MiB (per MiB)", "zlib deflate", kMiB,
      [&] { return OursCompress(input, &compressed); },
      [&] { return PeerCompress(input, &peer_compressed); }, options);
  double decompress_ratio = 0;
  // Each pass overwrites decompress_ratio, so the summary line shows the result for the 256 KiB
  // buffer.
  for (int buffer_size : {-1, 256 << 10}) {
    // Each side inflates the stream its own compressor made. The timed compression runs rewrote
    // both buffers, but from the same input, so the sizes measured earlier still apply.
    decompress_ratio = bench::Compare(
        "gzip decompress, buffer " + std::to_string(buffer_size), "zlib inflate", kMiB,
        [&] { return OursDecompress(compressed, ours_size, buffer_size); },
        [&] { return PeerDecompress(peer_compressed, peer_size, &inflated); }, options);
  }
  std::printf("time ratios (ours / zlib): compress %.3f, decompress %.3f\n", compress_ratio,
              decompress_ratio);
  return 0;
}
