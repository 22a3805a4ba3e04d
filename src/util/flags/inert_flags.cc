// Flags that the command line accepts for compatibility and that nothing in this program reads.
// VornelUtilInertFlagsLinked keeps this unit in every program that links the base utilities.
#include <cstdint>

#include "base/commandlineflags.h"
#include "core/flags/flag.h"

extern "C" {
// C linkage leaves the symbol's name unmangled, so a linker option can spell it. A rename has to
// be repeated wherever the name is referred to.
int VornelUtilInertFlagsLinked = 0;
}

// The help text tells what the value selects for code that consults it; setting it here changes
// the stored value alone. Name, type and default are also listed in inert_flags_test.cc, and a
// change to one must be made in both places.
VORNEL_DEFINE_bool(use_freelists, true,
                   "If this is unset, all freelist functionality will be disabled. This is very "
                   "useful for debugging memory leaks, as freelists will no longer show up as "
                   "large allocations.");
// A retired flag has a type and a name but no default, help text or variable: old command lines
// still parse, and the value given is dropped.
CORE_RETIRED_FLAG(bool, expensive_freelist_debug_check);

VORNEL_DEFINE_bool(disable_infinitespace_check, false,
                   "True if you want to disable the infinite space check for URLS");
VORNEL_DEFINE_bool(normalize_urls, true,
                   "False if you want to disable the url normalization of foo/index.html to foo/");
VORNEL_DEFINE_bool(tovrin_compat_path_query_escape, false,
                   "Escape and unescape the path and query parts of URLs the way a web browser "
                   "does");
VORNEL_DEFINE_bool(url_use_new_host_char_map, true,
                   "Make host-name character checks of URLs stricter, heading for letters, "
                   "digits, hyphen and underscore only");
VORNEL_DEFINE_bool(url_new_path_query_escape, true,
                   "Select the newer escaping table for the path and query parts of URLs");
// The help names versions 0 and 1, but no validator is attached here, so the definition itself
// does not limit the value.
VORNEL_DEFINE_int32(url_fragment_char_map_version, 1,
                    "The url_fragment_char_map_version selects the table that is used to control "
                    "escaping and unescaping of characters in the #fragment part of the URL. "
                    "Version 0 is the original version and version 1 is the new version that is "
                    "compatible with the browsers.");
// Defined in the newer style, unlike its neighbours: code reads such a flag through core::GetFlag,
// and the test leaves its type unchecked.
CORE_FLAG(bool, url_new_is_parsed, true,
          "When url_new_is_parsed is set to true, the URL class uses the new is_parsed behavior "
          "where setters like set_path also set is_parsed if the protocol is hierarchical.");
// The range 5 to 22 stands only in the help text; the definition does not enforce it.
VORNEL_DEFINE_int32(known_2ld_table_version, 22,
                    "Select the version (5 to 22, dated releases of public-suffix data) of the "
                    "second-level-domain table used by host-name domain functions");
