/*
 * Runs the probe over a table of addresses and checks both its answer and that errno survives the
 * call. Two adjacent pages, the second with no access, supply the cases around a page boundary.
 */
#include "core/debugging/internal/address_is_readable.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "testing/test.h"

namespace core {
namespace debugging_internal {
namespace {

TEST_CASE("AddressIsReadable tells readable words from unmapped and unreadable ones") {
  const long page = sysconf(_SC_PAGESIZE);
  char* pages = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  REQUIRE(pages != MAP_FAILED);
  REQUIRE_EQ(mprotect(pages + page, page, PROT_NONE), 0);  // mapped, not readable
  static const uint64_t readonly_word = 1;
  int local = 0;

  struct Case {
    const char* what;
    const void* addr;
    bool readable;
  };
  // The probe rounds down to an 8-byte word: 7 becomes 0 and is refused without a system call,
  // while 8 stays 8 and reaches the kernel. Offset page - 1 rounds to page - 8, so the word ends
  // exactly where the PROT_NONE page begins.
  const Case cases[] = {
      {"null", nullptr, false},
      {"address 7 (rounds down to 0)", reinterpret_cast<const void*>(7), false},
      {"address 8 (first word of page 0)", reinterpret_cast<const void*>(8), false},
      {"stack word", &local, true},
      {"read-only data", &readonly_word, true},
      {"unaligned address in a readable word", reinterpret_cast<const char*>(&readonly_word) + 3,
       true},
      {"last word of a readable page", pages + page - 1, true},
      // Fixed addresses: a page freed here could be mapped again by any allocation meanwhile.
      {"unmapped page below the lowest mappable address", reinterpret_cast<const void*>(0x1000),
       false},
      {"non-canonical address", reinterpret_cast<const void*>(uintptr_t{1} << 47), false},
      {"PROT_NONE page", pages + page + 64, false},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.what));
    // Differs from EFAULT and EINVAL, so an errno left over from the probe's system call would
    // show.
    errno = 4321;
    const bool readable = AddressIsReadable(c.addr);
    const int errno_after = errno;
    EXPECT_EQ(readable, c.readable);
    EXPECT_EQ(errno_after, 4321);
  }
  munmap(pages, 2 * page);
}

}  // namespace
}  // namespace debugging_internal
}  // namespace core
