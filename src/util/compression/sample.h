// The seam where a compression-statistics sampler attaches: the compression libraries' trace
// hooks label each operation ("zstd_c:WW,LL" for a compression with window log WW and level LL,
// "zstd_d:BB" for a decompression whose window size has BB bits) and hand the label and the byte
// counts to `util_compression_sample`.
//
// The sampler slot is read without a lock: install a sampler before compression starts on other
// threads. The hooks allocate nothing.
#ifndef UTIL_COMPRESSION_SAMPLE_H_
#define UTIL_COMPRESSION_SAMPLE_H_

#include <cstddef>

namespace util {
namespace compression {

using SamplerCallback = int (*)(const char* label, size_t label_length, size_t compressed_size,
                                size_t uncompressed_size);

class SampleImpl {
 public:
  // The process-wide sampler; null unless one registers itself.
  static SamplerCallback sampler_callback_;
};

}  // namespace compression
}  // namespace util

// Hands one operation to the sampler and returns its result; without a sampler returns the
// label's length (0 for a null label).
extern "C" int util_compression_sample(const char* label, size_t compressed_size,
                                       size_t uncompressed_size);

#endif  // UTIL_COMPRESSION_SAMPLE_H_
