// For tests: collects the allocator's diagnostic lines while a LogCapture lives, instead of
// writing them to standard error. One capture at a time; not thread-safe.
#ifndef PCMALLOC_INTERNAL_LOG_CAPTURE_H_
#define PCMALLOC_INTERNAL_LOG_CAPTURE_H_

#include <string>

#include "pcmalloc/internal/logging.h"

namespace pcmalloc {
namespace pcmalloc_internal {

class LogCapture {
 public:
  LogCapture() : saved_(log_message_writer) {
    Text().clear();
    log_message_writer = [](const char* msg, int length) {
      Text().append(msg, static_cast<size_t>(length));
    };
  }
  ~LogCapture() { log_message_writer = saved_; }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written since the capture began.
  static std::string& Text() {
    static std::string* text = new std::string();
    return *text;
  }

 private:
  void (*saved_)(const char*, int);
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_INTERNAL_LOG_CAPTURE_H_
