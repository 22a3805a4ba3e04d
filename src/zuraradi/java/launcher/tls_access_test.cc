/*
 * Checks that Init finds the exported block with its expected layout, and that threads get
 * different blocks.
 */
#include "zuraradi/java/launcher/tls_access.h"

#include <thread>

#include "testing/test.h"

namespace zuraradi_java_launcher {
namespace {

TEST_CASE("the per-thread block is found through the program's exports") {
  TlsAccess::Init();
  REQUIRE((TlsAccess::get_tls_fn_ != nullptr));
  EXPECT_EQ(TlsAccess::get_tls_fn_(), GetTls());
  EXPECT_EQ(TlsAccess::len_, 128u);
  EXPECT_EQ(GetTlsSize(), 128u);
  EXPECT_EQ(TlsAccess::native_heapz_offset_, 16u);

  // This thread's block stays live while the other's exists, so the addresses must differ.
  void* other = nullptr;
  std::thread([&] { other = TlsAccess::get_tls_fn_(); }).join();
  EXPECT_NE(other, GetTls());
  EXPECT_NE(other, nullptr);
}

}  // namespace
}  // namespace zuraradi_java_launcher
