/*
 * Runs real zstd streams and checks what the trace hooks report for them. A SamplerInstalled
 * object clears the shared lists and routes samples to RecordSample until its scope ends, so where
 * a test creates it decides which operations are recorded. The lists have no lock, so the traced
 * work must stay on one thread.
 */
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <random>
#include <string>
#include <vector>

#include "testing/test.h"
#include "util/compression/sample.h"

namespace {

std::vector<std::string> labels;
// Two entries per sample, compressed size first: sample i is at 2i and 2i + 1.
std::vector<size_t> sizes;

int RecordSample(const char* label, size_t length, size_t compressed, size_t uncompressed) {
  labels.emplace_back(label, length);
  sizes.push_back(compressed);
  sizes.push_back(uncompressed);
  // Differs from the label lengths used here, so a returned 77 must have come from the sampler.
  return 77;
}

// Do not nest these: the destructor sets the slot to null and does not restore an earlier sampler.
// The recorded lists outlive the object.
struct SamplerInstalled {
  SamplerInstalled() {
    labels.clear();
    sizes.clear();
    util::compression::SampleImpl::sampler_callback_ = &RecordSample;
  }
  ~SamplerInstalled() { util::compression::SampleImpl::sampler_callback_ = nullptr; }
};

std::string Input(size_t n) {
  // The fixed seed gives the same bytes on every run.
  std::mt19937 rng(1);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 4);
  return s;
}

// Compresses as one stream of unknown size, so that the window stays as set.
std::string Compress(const std::string& input, int level, int window_log) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  REQUIRE(!ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level)));
  REQUIRE(!ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log)));
  std::string out(ZSTD_compressBound(input.size()) + 64, '\0');
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer ib{input.data(), input.size(), 0};
  // Feeding the input without ending the frame hides its total size. Were ZSTD_e_end the first
  // call, the library would know the size and could shrink the window: 100000 bytes fit in 2^17,
  // below the 2^19 asked for.
  REQUIRE(!ZSTD_isError(ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_continue)));
  size_t left;
  do {
    // The result is the amount still to be flushed; zero means the frame is complete.
    left = ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_end);
    REQUIRE(!ZSTD_isError(left));
  } while (left != 0);
  ZSTD_freeCCtx(cctx);
  out.resize(ob.pos);
  return out;
}

TEST_CASE("Compressions are labelled with window log and level") {
  const std::string input = Input(100000);
  // The level field has three forms: two digits from 0 up, a minus and one digit down to -9, and
  // two dashes below that.
  const std::pair<int, const char*> cases[] = {
      {3, "zstd_c:19,03"}, {-5, "zstd_c:19,-5"}, {-20, "zstd_c:19,--"}, {19, "zstd_c:19,19"}};
  for (const auto& [level, expected] : cases) {
    SamplerInstalled sampler;
    const std::string frame = Compress(input, level, 19);
    CAPTURE(level);
    REQUIRE_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0], expected);
    EXPECT_EQ(sizes[0], frame.size());
    EXPECT_EQ(sizes[1], input.size());
  }
}

TEST_CASE("A decompression is labelled with the bit length of the frame's window") {
  const std::string input = Input(50000);
  // A window of 2^20 needs 21 bits, hence a label one above the window log.
  const std::pair<int, const char*> cases[] = {{20, "zstd_d:21"}, {18, "zstd_d:19"}};
  for (const auto& [window_log, expected] : cases) {
    const std::string frame = Compress(input, 3, window_log);
    // Installed after compressing, so that the compression adds no label.
    SamplerInstalled sampler;
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::string out(input.size(), '\0');
    ZSTD_inBuffer ib{frame.data(), frame.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    size_t r;
    do {
      r = ZSTD_decompressStream(dctx, &ob, &ib);
      REQUIRE(!ZSTD_isError(r));
    } while (r != 0);
    ZSTD_freeDCtx(dctx);
    EXPECT_EQ(out, input);
    CAPTURE(window_log);
    // The probe frames that the decompression hook works through on first use must not add labels
    // either.
    REQUIRE_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0], expected);
    EXPECT_EQ(sizes[0], frame.size());
    EXPECT_EQ(sizes[1], input.size());
  }
}

TEST_CASE("util_compression_sample returns the sampler's result, else the label length") {
  // Without a sampler the result is the label's 12 characters.
  EXPECT_EQ(util_compression_sample("zstd_c:19,03", 1, 2), 12);
  EXPECT_EQ(util_compression_sample(nullptr, 1, 2), 0);
  SamplerInstalled sampler;
  EXPECT_EQ(util_compression_sample("abc", 5, 6), 77);
  REQUIRE_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0], "abc");
  EXPECT_EQ(sizes[0], 5u);
  EXPECT_EQ(sizes[1], 6u);
}

}  // namespace
