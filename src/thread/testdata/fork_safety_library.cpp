// The library the fork-safety probe loads and unloads: its constructor and destructor allocate
// and free, as those of real libraries do.
#include <string>

namespace {
std::string constructed_text(200, 'x');
}  // namespace

extern "C" int ForkSafetyLibraryValue() { return static_cast<int>(constructed_text.size()); }
