#include "thread/per_thread.h"

#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"

namespace {

TEST_CASE("PerThread allocates 63 keys and the 64th is fatal") {
  testing::ChildResult r = testing::RunInChild([] {
    static std::atomic<int> keys[PerThread::kPerThreadSlots];
    const int before = PerThread::AllocatedSlotsForTesting();
    int i = 0;
    // Every key that fits works and holds its own value.
    for (; PerThread::AllocatedSlotsForTesting() < PerThread::kPerThreadSlots; ++i) {
      *PerThread::Slot(&keys[i], nullptr) = &keys[i];
    }
    for (int j = 0; j < i; ++j) {
      if (*PerThread::Slot(&keys[j], nullptr) != &keys[j]) _exit(3);
    }
    fprintf(stderr, "allocated %d\n", before - 1 + i);
    PerThread::Slot(&keys[i], nullptr);  // one too many
  });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("allocated 63\n"), std::string::npos);
  EXPECT_NE(r.output.find("Check next_free_key < kPerThreadSlots failed: too many PerThread keys "
                          "in use"),
            std::string::npos);
}

std::atomic<int> key_a{0}, key_b{0}, key_c{0};
std::vector<std::string>* events;

void DestroyC(void* v) { events->push_back("c:" + std::string(static_cast<const char*>(v))); }
void DestroyB(void* v) {
  events->push_back("b:" + std::string(static_cast<const char*>(v)));
  // A later pass must destroy what a destructor stores during exit.
  *PerThread::Slot(&key_c, DestroyC) = const_cast<char*>("from-b");
}
void DestroyA(void* v) {
  events->push_back("a:" + std::string(static_cast<const char*>(v)));
  *PerThread::Slot(&key_b, DestroyB) = const_cast<char*>("from-a");
}

TEST_CASE("PerThread destructors run at exit, in further passes for values stored by destructors") {
  std::vector<std::string> seen;
  events = &seen;
  // Allocate in the order c, b, a so that each pass meets a slot only after the one that fills it.
  PerThread::AllocateInternal(&key_c, DestroyC);
  PerThread::AllocateInternal(&key_b, DestroyB);
  PerThread::AllocateInternal(&key_a, DestroyA);
  std::thread t([] { *PerThread::Slot(&key_a, DestroyA) = const_cast<char*>("first"); });
  t.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"a:first", "b:from-a", "c:from-b"}));
  // The main thread's own slot is untouched by another thread's exit.
  EXPECT_EQ(*PerThread::Slot(&key_a, DestroyA), nullptr);
}

struct Named {
  const char* name;
  std::vector<std::string>* out;
};

TEST_CASE("Static thread-locals are destroyed newest first, each once") {
  static thread_local base::internal::StaticThreadLocalList regs[3];
  std::vector<std::string> order;
  std::thread t([&order] {
    static const char* const names[] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
      regs[i].value = new Named{names[i], &order};
      base::internal::StaticThreadLocalRegister(&regs[i], [](void* v) {
        auto* n = static_cast<Named*>(v);
        n->out->push_back(n->name);
        delete n;
      });
    }
  });
  t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"C", "B", "A"}));
}

}  // namespace
