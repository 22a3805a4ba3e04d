// The trace hooks the zstd library calls around every compression and decompression. The library
// refers to them weakly; the link options of this library keep this unit in every program and
// export the hooks from it.
//
// The program does not link the library: a hook only runs when the library calls it, so the
// library is then loaded, and the few entry points the hooks call are looked up in it on first
// use. Programs that never compress thus do not load the library at start-up.
//
// The trace record is not in the installed headers; it is declared here from the library's
// published trace interface, and records of another version are ignored. The compression label
// reads the applied window log and level through the parameter query. No query gives the window
// size of a decoded frame: it is found once in the decompression context by decoding two probe
// frames of different windows and looking for the one 64-bit field that holds each.
#define ZSTD_STATIC_LINKING_ONLY
#include <dlfcn.h>
#include <zstd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/base/internal/call_once.h"
#include "core/base/internal/raw_logging.h"
#include "util/compression/sample.h"

extern "C" const char VornelUtilCompressionTraceLinked = 0;

namespace {

struct TraceRecord {
  unsigned version;
  unsigned streaming;
  unsigned dictionary_id;
  unsigned dictionary_is_cold;
  size_t dictionary_size;
  size_t uncompressed_size;
  size_t compressed_size;
  const ZSTD_CCtx_params* params;
  const ZSTD_CCtx* cctx;
  const ZSTD_DCtx* dctx;
};

constexpr unsigned long long kTraced = 1;
constexpr int kLevelTwoDigitsFrom = 0;
constexpr int kLevelOneDigitFrom = -9;

// Set while this thread decodes the probe frames, whose operations are not traced.
thread_local bool probing = false;

std::atomic<uint32_t> window_field_once{0};
// Byte offset of the window size in a decompression context, or -1 when not found.
long window_field_offset = -1;

// The library's entry points the hooks call, looked up once in the loaded library.
#define VORNEL_ZSTD_ENTRIES(X)                                                     \
  X(ZSTD_CCtxParams_getParameter) X(ZSTD_compressBound) X(ZSTD_createCCtx)        \
  X(ZSTD_CCtx_setParameter) X(ZSTD_compressStream2) X(ZSTD_isError) X(ZSTD_freeCCtx) \
  X(ZSTD_estimateDCtxSize) X(ZSTD_createDCtx) X(ZSTD_DCtx_reset)                  \
  X(ZSTD_decompressStream) X(ZSTD_freeDCtx)

struct Entries {
#define VORNEL_ZSTD_ENTRY_FIELD(name) decltype(&::name) name = nullptr;
  VORNEL_ZSTD_ENTRIES(VORNEL_ZSTD_ENTRY_FIELD)
#undef VORNEL_ZSTD_ENTRY_FIELD
};

std::atomic<uint32_t> entries_once{0};
// Written once under entries_once; every field is set, or none when the library is not found.
Entries zstd;

void LookUpEntries(void*) {
  // The calling library is loaded: this only takes a reference to it (kept, so that the entry
  // points stay valid), or finds its functions in the global scope.
  void* library = dlopen("libzstd.so.1", RTLD_LAZY | RTLD_NOLOAD);
  void* scope = library != nullptr ? library : RTLD_DEFAULT;
  Entries found;
  bool complete = true;
#define VORNEL_ZSTD_ENTRY_LOOKUP(name)                                      \
  found.name = reinterpret_cast<decltype(found.name)>(dlsym(scope, #name)); \
  complete = complete && found.name != nullptr;
  VORNEL_ZSTD_ENTRIES(VORNEL_ZSTD_ENTRY_LOOKUP)
#undef VORNEL_ZSTD_ENTRY_LOOKUP
  if (complete) {
    zstd = found;
  } else {
    RAW_LOG(INFO, "zstd entry points not found; compression and decompression labels use 00");
  }
}

// True when the entry points are there to call.
bool HaveEntries() {
  if (entries_once.load(std::memory_order_acquire) != core::base_internal::kOnceDone) {
    core::base_internal::CallOnceImpl(&entries_once, core::base_internal::kCooperativeAndKernel,
                                      &LookUpEntries, nullptr);
  }
  return zstd.ZSTD_freeDCtx != nullptr;
}

void PutTwoDigits(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + (value / 10) % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// A frame of `input` whose header declares a window of 2^window_log and no content size.
std::vector<char> ProbeFrame(int window_log, const std::vector<char>& input) {
  std::vector<char> out(zstd.ZSTD_compressBound(input.size()) + 64);
  ZSTD_CCtx* cctx = zstd.ZSTD_createCCtx();
  zstd.ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  zstd.ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer ib{input.data(), input.size(), 0};
  // Streaming without a pledged size keeps the window as asked.
  zstd.ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_continue);
  size_t left;
  do {
    left = zstd.ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_end);
  } while (left != 0 && !zstd.ZSTD_isError(left));
  zstd.ZSTD_freeCCtx(cctx);
  out.resize(zstd.ZSTD_isError(left) ? 0 : ob.pos);
  return out;
}

// Decodes `frame` with `dctx`; true when the whole frame was decoded.
bool Decode(ZSTD_DCtx* dctx, const std::vector<char>& frame, std::vector<char>* out) {
  zstd.ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  ZSTD_inBuffer ib{frame.data(), frame.size(), 0};
  ZSTD_outBuffer ob{out->data(), out->size(), 0};
  size_t r;
  do {
    r = zstd.ZSTD_decompressStream(dctx, &ob, &ib);
  } while (r != 0 && !zstd.ZSTD_isError(r) && ib.pos < ib.size);
  return r == 0;
}

void FindWindowField(void*) {
  probing = true;
  constexpr int kFirstLog = 17;
  constexpr int kSecondLog = 22;
  const std::vector<char> input(4096, 'p');
  const std::vector<char> first = ProbeFrame(kFirstLog, input);
  const std::vector<char> second = ProbeFrame(kSecondLog, input);
  std::vector<char> out(input.size());
  const size_t context_bytes = zstd.ZSTD_estimateDCtxSize();
  ZSTD_DCtx* dctx = zstd.ZSTD_createDCtx();
  std::vector<long> candidates;
  if (dctx != nullptr && Decode(dctx, first, &out)) {
    const char* base = reinterpret_cast<const char*>(dctx);
    for (size_t off = 0; off + sizeof(uint64_t) <= context_bytes; off += sizeof(uint64_t)) {
      uint64_t v;
      std::memcpy(&v, base + off, sizeof(v));
      if (v == (uint64_t{1} << kFirstLog)) candidates.push_back(static_cast<long>(off));
    }
    if (Decode(dctx, second, &out)) {
      for (long off : candidates) {
        uint64_t v;
        std::memcpy(&v, base + off, sizeof(v));
        if (v == (uint64_t{1} << kSecondLog)) {
          window_field_offset = off;
          break;
        }
      }
    }
  }
  zstd.ZSTD_freeDCtx(dctx);
  probing = false;
  if (window_field_offset < 0) {
    RAW_LOG(INFO, "zstd decompression window size not found; decompression labels use 00");
  }
}

unsigned BitLength(uint32_t v) { return v == 0 ? 0 : 32 - static_cast<unsigned>(__builtin_clz(v)); }

}  // namespace

extern "C" {

unsigned long long ZSTD_trace_compress_begin(const ZSTD_CCtx*) { return probing ? 0 : kTraced; }

unsigned long long ZSTD_trace_decompress_begin(const ZSTD_DCtx*) {
  return probing ? 0 : kTraced;
}

void ZSTD_trace_compress_end(unsigned long long, const TraceRecord* trace) {
  if (trace == nullptr || trace->version != ZSTD_VERSION_NUMBER || trace->params == nullptr) {
    return;
  }
  int window_log = 0;
  int level = 0;
  if (HaveEntries()) {
    zstd.ZSTD_CCtxParams_getParameter(trace->params, ZSTD_c_windowLog, &window_log);
    zstd.ZSTD_CCtxParams_getParameter(trace->params, ZSTD_c_compressionLevel, &level);
  }
  char label[] = "zstd_c:WW,LL";
  PutTwoDigits(label + 7, static_cast<unsigned>(window_log));
  if (level >= kLevelTwoDigitsFrom) {
    PutTwoDigits(label + 10, static_cast<unsigned>(level));
  } else if (level >= kLevelOneDigitFrom) {
    label[10] = '-';
    label[11] = static_cast<char>('0' - level);
  } else {
    label[10] = '-';
    label[11] = '-';
  }
  util_compression_sample(label, trace->compressed_size, trace->uncompressed_size);
}

void ZSTD_trace_decompress_end(unsigned long long, const TraceRecord* trace) {
  if (trace == nullptr || trace->version != ZSTD_VERSION_NUMBER) return;
  if (HaveEntries() &&
      window_field_once.load(std::memory_order_acquire) != core::base_internal::kOnceDone) {
    core::base_internal::CallOnceImpl(&window_field_once,
                                      core::base_internal::kCooperativeAndKernel,
                                      &FindWindowField, nullptr);
  }
  unsigned bits = 0;
  if (window_field_offset >= 0 && trace->dctx != nullptr) {
    uint64_t window;
    std::memcpy(&window, reinterpret_cast<const char*>(trace->dctx) + window_field_offset,
                sizeof(window));
    bits = BitLength(static_cast<uint32_t>(window));
  }
  char label[] = "zstd_d:BB";
  PutTwoDigits(label + 7, bits);
  util_compression_sample(label, trace->compressed_size, trace->uncompressed_size);
}

}  // extern "C"
