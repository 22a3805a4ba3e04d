/*
 * Keeps the one sampler slot and the C entry point that measures a label before passing it on.
 */
#include "util/compression/sample.h"

#include <cstring>

namespace util {
namespace compression {

SamplerCallback SampleImpl::sampler_callback_ = nullptr;

}  // namespace compression
}  // namespace util

extern "C" int util_compression_sample(const char* label, size_t compressed_size,
                                       size_t uncompressed_size) {
  const size_t length = label == nullptr ? 0 : std::strlen(label);
  // A single read makes the null test and the call use the same pointer.
  util::compression::SamplerCallback sampler = util::compression::SampleImpl::sampler_callback_;
  if (sampler != nullptr) return sampler(label, length, compressed_size, uncompressed_size);
  return static_cast<int>(length);
}
