// The request-tags library's flags read by its tag sets, handles and trace annotations.
//
// norvik_alternate_structure_hash: entries hash their pairs one by one instead of their bytes.
// norvik_add_annotations_to_ostrel: tag changes are considered for trace annotations at all.
// norvik_ostrel_proto_inverse_probability: one trace in this many gets annotations.
// norvik_max_on_the_wire_tag_bytes: annotations of more serialised bytes are dropped.
#ifndef STATS_NORVIK_TAGGING_FLAGS_H_
#define STATS_NORVIK_TAGGING_FLAGS_H_

#include "base/commandlineflags.h"

VORNEL_DECLARE_bool(norvik_alternate_structure_hash);
VORNEL_DECLARE_bool(norvik_add_annotations_to_ostrel);
VORNEL_DECLARE_double(norvik_ostrel_proto_inverse_probability);
VORNEL_DECLARE_int32(norvik_max_on_the_wire_tag_bytes);

#endif  // STATS_NORVIK_TAGGING_FLAGS_H_
