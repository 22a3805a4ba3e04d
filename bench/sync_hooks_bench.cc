// The mutex and condition-variable cases of mutex_bench with the threads library linked, so that
// its wait hooks replace the core library's: threads bound to no scheduling domain should pay
// nothing for them (compare the ratios with mutex_bench's).
#include "bench/sync_cases.h"

int main() {
  sync_cases::RunAll();
  return 0;
}
