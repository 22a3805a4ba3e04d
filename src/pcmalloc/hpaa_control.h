// The start-up choices that PCMALLOC_HPAA_CONTROL makes: whether the huge-page-aware back end is
// used, and whether it may release parts of huge pages. This build has none of the optional
// build hooks, so the back end is always chosen and "0" only draws a message.
#ifndef PCMALLOC_HPAA_CONTROL_H_
#define PCMALLOC_HPAA_CONTROL_H_

namespace pcmalloc {
namespace pcmalloc_internal {
namespace huge_page_allocator_internal {

// '1', '2' or unset: the back end; '0': a message, then the back end; anything else ends the
// process.
bool decide_want_hpaa();
// The default of Parameters::hpaa_subrelease: on unless the variable's first character is '1'.
bool decide_subrelease();

}  // namespace huge_page_allocator_internal
}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_HPAA_CONTROL_H_
