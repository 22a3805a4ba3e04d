#include "core/log/log_sink.h"

namespace core {

void LogSink::KeyFunction() const {}

}  // namespace core
