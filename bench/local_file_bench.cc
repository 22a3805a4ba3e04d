// Local files through the file layer against plain system-call loops of the same bytes, on cached
// files of 4 KiB to 256 MiB in a temporary directory: a Cord Read and PRead of the whole file
// (open/read and pread into a new buffer of the file's size), a buffer Write and a Cord Write (write(2) of the same
// buffer), GetContents (open, fstat, read into a string), and Exists against stat(2).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/init_vornel.h"
#include "bench/harness.h"
#include "core/strings/cord.h"
#include "file/base/file_factory.h"
#include "file/base/helpers.h"

namespace {

// Shifts drop any remainder, so the label is exact only for whole units: 16777216 >> 20 gives "16
// MiB", while 4096 falls below 1 << 20 and gives "4 KiB".
std::string Label(int64_t size) {
  if (size >= (1 << 20)) return std::to_string(size >> 20) + " MiB";
  return std::to_string(size >> 10) + " KiB";
}

// Reads the whole file with read(2) or pread(2) into a new buffer that the caller would own, as
// a Cord read hands over memory of its own.
int64_t PlainRead(const std::string& path, int64_t size, bool positioned) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Plain new char[] leaves the bytes uninitialised, so this loop does not pay for zeroing memory
  // that the reads then fill.
  std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(size)]);
  int64_t done = 0;
  while (done < size) {
    // pread takes its offset from done and leaves the descriptor's position alone, while read
    // advances that position itself. Either way a short read is continued at the right byte.
    const ssize_t n = positioned ? pread(fd, buffer.get() + done, size - done, done)
                                 : read(fd, buffer.get() + done, size - done);
    // Zero means end of file and -1 an error. Both end the loop, which would otherwise spin on a
    // file shorter than size, and the caller gets the smaller count.
    if (n <= 0) break;
    done += n;
  }
  close(fd);
  // Uses one byte of the result so that the reads have a visible effect. Halving done keeps the
  // index inside the buffer after a full read, where done itself would be one past the end.
  bench::DoNotOptimize(buffer[static_cast<size_t>(done / 2)]);
  return done;
}

int64_t PlainWrite(const std::string& path, const std::string& data) {
  // O_TRUNC empties the file left by the previous call, so repeated calls rewrite it from the
  // start, and dropping the old contents is part of the measured time.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int64_t done = 0;
  while (done < static_cast<int64_t>(data.size())) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += n;
  }
  close(fd);
  return done;
}

// Runs every read and write comparison for one size. The data file is written first because the
// read and GetContents cases need it, and it stays behind afterwards for main's Exists case. In
// each pair the first lambda goes through the file layer and the second through system calls, and
// both return their byte total.
void SizeBench(const std::string& dir, int64_t size) {
  const std::string path = dir + "/data";
  std::string data(static_cast<size_t>(size), '\0');
  // The stride is just under 4096, so every 4 KiB stretch of the buffer gets at least one store.
  for (int64_t i = 0; i < size; i += 4093) data[static_cast<size_t>(i)] = static_cast<char>(i);
  PlainWrite(path, data);
  const std::string label = Label(size);
  // Small files are measured over many calls.
  const int calls = static_cast<int>(std::max<int64_t>(1, (64 << 20) / size / 4));
  bench::Options options;
  if (size >= (64 << 20)) options = bench::Options{1, 5};
  bench::Compare("Read (Cord) " + label, "open+read", calls,
                 [&] {
                   int64_t total = 0;
                   for (int c = 0; c < calls; ++c) {
                     File* f = nullptr;
                     (void)file::Open(path, "r", &f, file::Defaults());
                     // Declared inside the loop so that each call starts with an empty Cord and
                     // releases it before the next, as PlainRead does with its buffer.
                     core::Cord cord;
                     (void)f->Read(&cord, size, file::Defaults());
                     total += static_cast<int64_t>(cord.size());
                     (void)f->Close(file::Defaults());
                   }
                   return total;
                 },
                 [&] {
                   int64_t total = 0;
                   for (int c = 0; c < calls; ++c) total += PlainRead(path, size, false);
                   return total;
                 },
                 options);
  bench::Compare("PRead (Cord) " + label, "open+pread", calls,
                 [&] {
                   int64_t total = 0;
                   for (int c = 0; c < calls; ++c) {
                     File* f = nullptr;
                     (void)file::Open(path, "r", &f, file::Defaults());
                     core::Cord cord;
                     (void)f->PRead(0, &cord, size, file::Defaults());
                     total += static_cast<int64_t>(cord.size());
                     (void)f->Close(file::Defaults());
                   }
                   return total;
                 },
                 [&] {
                   int64_t total = 0;
                   for (int c = 0; c < calls; ++c) total += PlainRead(path, size, true);
                   return total;
                 },
                 options);
  // Writes go to a separate file, so the data file keeps its contents for the GetContents case
  // below.
  const std::string out = dir + "/out";
  bench::Compare("Write (buffer) " + label, "open+write", calls,
                 [&] {
                   int64_t total = 0;
                   for (int c = 0; c < calls; ++c) {
                     File* f = nullptr;
                     (void)file::Open(out, "w", &f, file::Defaults());
                     total += f->Write(data.data(), data.size());
                     (void)f->Close(file::Defaults());
                   }
                   return total;
                 },
                 [&] {
                   int64_t total = 0;
                   for (int c = 0; c < calls; ++c) total += PlainWrite(out, data);
                   return total;
                 },
                 options);
  // Built once, outside the lambdas, so that copying the data into a Cord is not part of the timed
  // writes.
  const core::Cord cord_data(data);
  bench::Compare("Write (Cord) " + label, "open+write", calls,
                 [&] {
                   int64_t total = 0;
                   for (int c = 0; c < calls; ++c) {
                     File* f = nullptr;
                     (void)file::Open(out, "w", &f, file::Defaults());
                     // This overload reports its byte count through the pointer, whereas the
                     // buffer overload above returns it.
                     int64_t written = 0;
                     (void)f->Write(cord_data, &written, file::Defaults());
                     total += written;
                     (void)f->Close(file::Defaults());
                   }
                   return total;
                 },
                 [&] {
                   int64_t total = 0;
                   for (int c = 0; c < calls; ++c) total += PlainWrite(out, data);
                   return total;
                 },
                 options);
  bench::Compare("GetContents " + label, "open+fstat+read", calls,
                 [&] {
                   int64_t total = 0;
                   for (int c = 0; c < calls; ++c) {
                     std::string contents;
                     (void)file::GetContents(path, &contents, file::Defaults());
                     total += static_cast<int64_t>(contents.size());
                   }
                   return total;
                 },
                 [&] {
                   int64_t total = 0;
                   for (int c = 0; c < calls; ++c) {
                     const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                     struct stat st;
                     fstat(fd, &st);
                     // The string constructor zero-fills the whole length before read overwrites
                     // it, a cost that PlainRead's uninitialised buffer avoids.
                     std::string contents(static_cast<size_t>(st.st_size), '\0');
                     int64_t done = 0;
                     while (done < st.st_size) {
                       const ssize_t n = read(fd, contents.data() + done, st.st_size - done);
                       if (n <= 0) break;
                       done += n;
                     }
                     close(fd);
                     total += done;
                   }
                   return total;
                 },
                 options);
}

}  // namespace

int main(int argc, char** argv) {
  InitVornel(argv[0], &argc, &argv, true);
  // Has to be a writable array, since mkdtemp replaces the six X characters in place with the name
  // it picked.
  char templ[] = "/tmp/local_file_bench.XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  const std::string dir = templ;
  for (int64_t size : {int64_t{4} << 10, int64_t{64} << 10, int64_t{1} << 20, int64_t{16} << 20,
                       int64_t{256} << 20}) {
    SizeBench(dir, size);
  }
  // The file left by the last SizeBench call, so both lambdas look up a path that exists.
  const std::string path = dir + "/data";
  constexpr int kCalls = 100000;
  bench::Compare("Exists", "stat", kCalls,
                 [&] {
                   int ok = 0;
                   for (int c = 0; c < kCalls; ++c) ok += file::Exists(path, file::Defaults()).ok();
                   return ok;
                 },
                 [&] {
                   int ok = 0;
                   struct stat st;
                   // The comparison binds tighter than +=, so each successful stat adds 1.
                   for (int c = 0; c < kCalls; ++c) ok += stat(path.c_str(), &st) == 0;
                   return ok;
                 });
  // rmdir removes only an empty directory, so both files have to go first.
  unlink(path.c_str());
  unlink((dir + "/out").c_str());
  rmdir(dir.c_str());
  return 0;
}
