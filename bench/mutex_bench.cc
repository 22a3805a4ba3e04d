// core::Mutex and core::CondVar against the C library's and the standard library's locks, with
// the core library's own wait hooks (bench/sync_cases.h).
#include "bench/sync_cases.h"

int main() {
  sync_cases::RunAll();
  return 0;
}
