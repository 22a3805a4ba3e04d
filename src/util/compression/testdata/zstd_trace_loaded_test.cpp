// The trace hooks in a program that does not link zstd and loads it itself, privately (the way a
// plug-in or a JNI library would bring it in): the hooks must find the library's entry points
// although nothing in the global scope provides them.
#define ZSTD_STATIC_LINKING_ONLY
#include <dlfcn.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "testing/test.h"
#include "util/compression/sample.h"

namespace {

std::vector<std::string> labels;

int RecordSample(const char* label, size_t length, size_t, size_t) {
  labels.emplace_back(label, length);
  return 0;
}

template <typename F>
F Entry(void* library, const char* name) {
  void* f = dlsym(library, name);
  CAPTURE(name);
  REQUIRE(f != nullptr);
  return reinterpret_cast<F>(f);
}

TEST_CASE("Operations of a privately loaded zstd library are labelled") {
  REQUIRE(dlsym(RTLD_DEFAULT, "ZSTD_createCCtx") == nullptr);  // not linked
  void* library = dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL);
  REQUIRE(library != nullptr);
  REQUIRE(dlsym(RTLD_DEFAULT, "ZSTD_createCCtx") == nullptr);  // still not global

  auto create_cctx = Entry<decltype(&ZSTD_createCCtx)>(library, "ZSTD_createCCtx");
  auto set_parameter = Entry<decltype(&ZSTD_CCtx_setParameter)>(library, "ZSTD_CCtx_setParameter");
  auto compress_stream = Entry<decltype(&ZSTD_compressStream2)>(library, "ZSTD_compressStream2");
  auto free_cctx = Entry<decltype(&ZSTD_freeCCtx)>(library, "ZSTD_freeCCtx");
  auto create_dctx = Entry<decltype(&ZSTD_createDCtx)>(library, "ZSTD_createDCtx");
  auto decompress_stream =
      Entry<decltype(&ZSTD_decompressStream)>(library, "ZSTD_decompressStream");
  auto free_dctx = Entry<decltype(&ZSTD_freeDCtx)>(library, "ZSTD_freeDCtx");

  util::compression::SampleImpl::sampler_callback_ = &RecordSample;
  std::string input;
  for (int i = 0; i < 20000; ++i) input += static_cast<char>('a' + (i * 7919) % 13);

  // One stream of unknown size, so that the window stays as set.
  ZSTD_CCtx* cctx = create_cctx();
  set_parameter(cctx, ZSTD_c_compressionLevel, 7);
  set_parameter(cctx, ZSTD_c_windowLog, 18);
  std::string frame(input.size() + 1024, '\0');
  ZSTD_outBuffer ob{frame.data(), frame.size(), 0};
  ZSTD_inBuffer ib{input.data(), input.size(), 0};
  compress_stream(cctx, &ob, &ib, ZSTD_e_continue);
  size_t left;
  do {
    left = compress_stream(cctx, &ob, &ib, ZSTD_e_end);
  } while (left != 0 && left < frame.size());
  REQUIRE_EQ(left, 0u);
  free_cctx(cctx);
  frame.resize(ob.pos);

  ZSTD_DCtx* dctx = create_dctx();
  std::string out(input.size(), '\0');
  ZSTD_inBuffer dib{frame.data(), frame.size(), 0};
  ZSTD_outBuffer dob{out.data(), out.size(), 0};
  size_t r;
  do {
    r = decompress_stream(dctx, &dob, &dib);
  } while (r != 0 && dib.pos < dib.size && r < frame.size());
  free_dctx(dctx);
  util::compression::SampleImpl::sampler_callback_ = nullptr;

  EXPECT_EQ(out, input);
  REQUIRE_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0], "zstd_c:18,07");
  EXPECT_EQ(labels[1], "zstd_d:19");
}

}  // namespace
