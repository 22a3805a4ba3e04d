/*
 * Fills a buffer with entropy in two stages: a loop over the given entropy function and, at its
 * first failure, a file read that starts again at the first byte. Success therefore means that a
 * single source supplied the whole buffer. The public entry point binds the loop to getentropy and
 * the system's random device.
 */
#include "core/random/internal/seed_material.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "core/base/internal/raw_logging.h"

namespace core {
namespace random_internal {
namespace seed_material_internal {
namespace {

constexpr char kUrandomPath[] = "/dev/urandom";

bool ReadFromFile(const char* path, char* buffer, size_t length) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < length) {
    const ssize_t n = read(fd, buffer + done, length - done);
    // A signal can interrupt read before it delivers a byte; that is retried, not counted as an
    // error.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // an error or the end of the file
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == length;
}

}  // namespace

bool ReadSeedMaterial(Span<uint32_t> values, GetEntropyFn get_entropy, const char* fallback_path) {
  if (values.data() == nullptr) return false;
  char* buffer = reinterpret_cast<char*>(values.data());
  const size_t length = values.size() * sizeof(uint32_t);
  for (size_t done = 0; done < length;) {
    // 1200 bytes go out as four pieces of 256 and one of 176.
    const size_t piece = std::min(length - done, kEntropyPieceBytes);
    if (get_entropy(buffer + done, piece) != 0) {
      return ReadFromFile(fallback_path, buffer, length);
    }
    done += piece;
  }
  return true;
}

}  // namespace seed_material_internal

bool ReadSeedMaterialFromOSEntropy(Span<uint32_t> values) {
  return seed_material_internal::ReadSeedMaterial(values, getentropy,
                                                  seed_material_internal::kUrandomPath);
}

void ThrowSeedGenException() {
  static constexpr char kMessage[] = "Failed generating seed-material for URBG.\n";
  // The size less 1 leaves out the terminating NUL.
  raw_log_internal::AsyncSignalSafeWriteToStderr(kMessage, sizeof(kMessage) - 1);
  std::terminate();
}

}  // namespace random_internal
}  // namespace core
