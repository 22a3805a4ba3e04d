// file::Options, the per-call options of the file layer (generated from options.schema), and the
// process-wide presets: the empty defaults, the machine-level flush, and stat masks.
//
// The presets are built once, on first use, and never changed or destroyed afterwards: they may
// be shared freely between threads.
#ifndef FILE_BASE_OPTIONS_H_
#define FILE_BASE_OPTIONS_H_

#include "file/base/options.msg.h"
#include "file/base/stat_messages.h"

namespace file {

// The default options: no field present.
const Options& Defaults();

// Options whose flush reaches the machine (flush.flush_type = FROM_MACHINE) and nothing else.
const Options& FromMachine();

// New options with only stat.statmask = mask.
Options StatMask(tech::file::StatMask mask);

}  // namespace file

#endif  // FILE_BASE_OPTIONS_H_
