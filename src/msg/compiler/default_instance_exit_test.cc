// The generated default instances outlive exit: a process's other threads keep running while exit
// runs the destructors of static objects, and every parse of a sub-message builds it from its
// type's default instance (testing/generated_classes.schema). Each case runs in a child that ends
// through exit.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "core/strings/cord.h"
#include "msg/compiler/testing/generated_classes.msg.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace gentest {
namespace {

constexpr int kProbeFailedStatus = 3;
constexpr int kParsesBeforeExit = 100;

// Needs{items: [Needs{id: 5}], inner: Needs{id: 6}} without its own required id.
const std::string& NeedsWithSubMessages() {
  static const std::string* bytes = new std::string("\x1a\x02\x08\x05\x12\x02\x08\x06", 8);
  return *bytes;
}

// Parses NeedsWithSubMessages, which makes its sub-messages from Needs' default instance, and
// asks the default instance its name through a call the compiler cannot resolve itself.
bool UseDefaultInstance() {
  Needs n;
  if (!n.ParsePartialFromCord(core::Cord(NeedsWithSubMessages()))) return false;
  if (n.items_size() != 1 || n.items(0).id() != 5 || n.inner().id() != 6) return false;
  const msg::MessageLite* d = &Needs::default_instance();
  asm volatile("" : "+r"(d));
  return d->GetTypeName() == "gentest.Needs";
}

std::atomic<bool> probe_at_exit{false};

void ProbeAtExit() {
  if (probe_at_exit.load() && !UseDefaultInstance()) _exit(kProbeFailedStatus);
}

// Registered before the default instances are built (a smaller priority runs earlier), so that
// exit calls ProbeAtExit after everything their construction registered.
struct ExitProbe {
  ExitProbe() { std::atexit(ProbeAtExit); }
};
ExitProbe exit_probe __attribute__((init_priority(101)));

TEST_CASE("A default instance still serves parses after exit ran the static destructors "
          "(child process)") {
  const testing::ChildResult r = testing::RunInChild([] {
    probe_at_exit.store(true);
    std::exit(0);
  });
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("A thread that parses while another calls exit leaves exit's status (child process)") {
  const testing::ChildResult r = testing::RunInChild([] {
    std::atomic<int> parses{0};
    std::thread([&parses] {
      for (;;) {
        if (!UseDefaultInstance()) _exit(kProbeFailedStatus);
        parses.fetch_add(1, std::memory_order_relaxed);
      }
    }).detach();
    while (parses.load(std::memory_order_relaxed) < kParsesBeforeExit) std::this_thread::yield();
    std::exit(0);
  });
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

}  // namespace
}  // namespace gentest
