/*
 * Defines the flags and their defaults: annotations are on, an inverse probability of 10.0 picks
 * about one trace in ten, and an annotation may take up to 4096 bytes.
 */
#include "stats/norvik/tagging_flags.h"

VORNEL_DEFINE_bool(norvik_alternate_structure_hash, false,
                   "Whether tag entries hash their pairs one by one for their structure hash.");
VORNEL_DEFINE_bool(norvik_add_annotations_to_ostrel, true,
                   "Whether to add Norvik annotations to sampled traces.");
VORNEL_DEFINE_double(norvik_ostrel_proto_inverse_probability, 10.0,
                     "One trace in this many gets Norvik annotations.");
VORNEL_DEFINE_int32(norvik_max_on_the_wire_tag_bytes, 4096,
                    "Norvik annotations of more serialised bytes are dropped.");
