// Record files: RecordWriter writing records of 16 B, 200 B, 4 KiB and 1 MiB into a local file
// and into a MutableStringFile, against a plain loop that writes the same payload bytes in buffers
// of the writer's size (write(2) on a local file, appends to a string), and against that loop
// computing the lookup2 check words of every frame as well. Also prints lookup2's speed.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/init_vornel.h"
#include "bench/harness.h"
#include "core/hash/fingerprint.h"
#include "file/base/file_factory.h"
#include "file/base/stat_messages.h"
#include "file/memfile/mutable_str_file.h"
#include "file/recordio/record_format.h"
#include "file/recordio/record_writer.h"

namespace {

// Each record size gets four comparisons, two on a local file and two in memory, and every run
// writes about 32 MiB of payload whatever the size. The record writer is handed a message built by
// MessageOfSize, while PlainLoop is handed that message's bytes, serialised once outside the timed
// code. PlainLoop leaves the destination to a callback, so the same loop serves the file and the
// string.
constexpr size_t kTotalBytes = 32 << 20;
constexpr size_t kBufferBytes = 524288;  // the writer's default budget

// A message whose serialisation is `size` bytes: one string field.
tech::file::ContentProperties MessageOfSize(size_t size) {
  // The length prefix depends on the content it describes, so the overhead is found by trying. For
  // 200 bytes, overhead 2 leaves 198, whose length takes a 2-byte varint; overhead 3 leaves 197,
  // still 2 bytes, and the loop ends with 1 + 2 + 197 = 200. The leading 1 is the field's tag.
  size_t overhead = 2;
  while (true) {
    const size_t content = size - overhead;
    size_t varint = 1;
    for (size_t v = content; v >= 128; v >>= 7) ++varint;
    if (1 + varint == overhead) break;
    overhead = 1 + varint;
  }
  tech::file::ContentProperties m;
  m.set_content_type(std::string(size - overhead, 'p'));
  return m;
}

// The plain loop: the payloads, buffered and handed to `flush` every kBufferBytes; with
// `checks`, the header and payload check words of each frame too.
template <typename Flush>
uint32_t PlainLoop(const std::string& payload, size_t count, bool checks, std::string* buffer,
                   Flush flush) {
  // Returned so that the check words have a use; the sum wraps modulo 2^32 and stays 0 without
  // `checks`.
  uint32_t acc = 0;
  buffer->clear();
  for (size_t i = 0; i < count; ++i) {
    if (checks) {
      acc += recordio::HeaderCheck(static_cast<uint32_t>(payload.size() << 2));
      acc += recordio::PayloadCheck(payload.data(), payload.size());
    }
    // Flushes ahead of the append that would pass the budget: 2621 records of 200 B make 524200
    // bytes, and one more would make 524400. The second test keeps an empty buffer from being
    // flushed before a payload larger than the budget.
    if (buffer->size() + payload.size() > kBufferBytes && !buffer->empty()) {
      flush(*buffer);
      buffer->clear();
    }
    // Large payloads skip the copy. Anything buffered has already gone out above, so the byte
    // order holds.
    if (payload.size() >= kBufferBytes) {
      flush(payload);
    } else {
      buffer->append(payload);
    }
  }
  if (!buffer->empty()) flush(*buffer);
  return acc;
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  // write(2) may accept fewer bytes than asked, so each pass resumes at `done`. An error or a zero
  // return ends the process.
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
}

void RecordBench(size_t size, const std::string& label, const std::string& path) {
  const size_t count = kTotalBytes / size;
  const tech::file::ContentProperties message = MessageOfSize(size);
  const std::string payload = message.SerializeAsString();
  // MessageOfSize allows one byte for the tag, so a field with a longer tag would show up here;
  // the run goes on regardless.
  if (payload.size() != size) std::printf("payload size %zu != %zu\n", payload.size(), size);
  const bench::Options options{1, 5};
  std::string buffer;
  std::string sink;

  auto ours_local = [&] {
    File* f = nullptr;
    if (!file::Open(path, "w", &f, file::Defaults()).ok()) abort();
    recordio::RecordWriter writer(f);
    for (size_t i = 0; i < count; ++i) writer.WriteProtocolMessageInternal(message, true, nullptr);
    // Closing is part of the timed work, so finishing the file is charged to the writer.
    if (!writer.CloseWithStatus(file::Defaults()).ok()) abort();
    return count;
  };
  auto loop_local = [&](bool checks) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) abort();
    const uint32_t acc =
        PlainLoop(payload, count, checks, &buffer, [fd](const std::string& b) { WriteAll(fd, b); });
    close(fd);
    return acc;
  };
  bench::Compare("record file " + label, "write(2) loop", static_cast<int64_t>(count),
                 ours_local, [&] { return loop_local(false); }, options);
  bench::Compare("record file " + label, "write(2) + lookup2", static_cast<int64_t>(count),
                 ours_local, [&] { return loop_local(true); }, options);

  auto ours_string = [&] {
    sink.clear();
    // `sink` is only lent to the file, and the append loop reuses it.
    recordio::RecordWriter writer(MutableStringFile("bench", &sink, DO_NOT_TAKE_OWNERSHIP));
    for (size_t i = 0; i < count; ++i) writer.WriteProtocolMessageInternal(message, true, nullptr);
    if (!writer.CloseWithStatus(file::Defaults()).ok()) abort();
    return sink.size();
  };
  auto loop_string = [&](bool checks) {
    sink.clear();
    return PlainLoop(payload, count, checks, &buffer,
                     [&](const std::string& b) { sink.append(b); });
  };
  bench::Compare("string file " + label, "append loop", static_cast<int64_t>(count),
                 ours_string, [&] { return loop_string(false); }, options);
  bench::Compare("string file " + label, "append + lookup2", static_cast<int64_t>(count),
                 ours_string, [&] { return loop_string(true); }, options);
}

void Lookup2Speed() {
  const std::string data(64 << 20, 'x');
  double best = 0;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    bench::DoNotOptimize(Hash32StringWithSeed(data.data(), data.size(), 314159265));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double s = std::chrono::duration<double>(elapsed).count();
    // Keeps the fastest of five passes, in units of 1e9 bytes: 67108864 bytes in 0.01 s give 6.71.
    best = std::max(best, static_cast<double>(data.size()) / s / 1e9);
  }
  std::printf("lookup2 (Hash32StringWithSeed) over 64 MiB: %.2f GB/s\n", best);
}

}  // namespace

int main(int argc, char** argv) {
  InitVornel(argv[0], &argc, &argv, true);
  // mkdtemp overwrites the X's in place, so this has to be a writable array.
  char dir[] = "/tmp/recordio_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/records";
  Lookup2Speed();
  RecordBench(16, "16 B", path);
  RecordBench(200, "200 B", path);
  RecordBench(4096, "4 KiB", path);
  RecordBench(1 << 20, "1 MiB", path);
  // rmdir removes only an empty directory, so the file goes first.
  unlink(path.c_str());
  rmdir(dir);
  return 0;
}
