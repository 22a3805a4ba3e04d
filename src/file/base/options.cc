/*
 * Keeps the shared presets as heap objects behind function-local statics, and returns mask options
 * by value.
 */
#include "file/base/options.h"

#include <cstdint>

namespace file {

const Options& Defaults() {
  static const Options* const defaults = new Options();
  return *defaults;
}

const Options& FromMachine() {
  // The lambda sets the flush type before the static is initialized, so no thread sees a
  // half-built preset.
  static const Options* const from_machine = [] {
    auto* options = new Options();
    options->mutable_flush()->set_flush_type(tech::file::FlushOptions::FROM_MACHINE);
    return options;
  }();
  return *from_machine;
}

Options StatMask(tech::file::StatMask mask) {
  Options options;
  options.mutable_stat()->set_statmask(static_cast<uint64_t>(mask));
  return options;
}

}  // namespace file
