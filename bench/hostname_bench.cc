// production::machine_locality::Hostname (a validator test and a copy of the value pinned through
// the read-copy-update domain) against a copy of the same string under a std::shared_mutex read
// lock, from 1 and from 8 threads. Ratios are ours / peer in time: below 1 means we are faster.
// Goals: at most 1.2 at one thread, at most 0.5 at eight.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "production/machine_locality/lib/hostname.h"

namespace {

constexpr int kReadsPerThread = 1 << 20;

std::shared_mutex peer_mu;
std::string* peer_name = nullptr;  // guarded by peer_mu

int64_t Ours() {
  int64_t sum = 0;
  for (int i = 0; i < kReadsPerThread; ++i) {
    sum += static_cast<int64_t>(production::machine_locality::Hostname().size());
  }
  return sum;
}

int64_t Peer() {
  int64_t sum = 0;
  for (int i = 0; i < kReadsPerThread; ++i) {
    std::string copy;
    {
      std::shared_lock<std::shared_mutex> lock(peer_mu);
      copy = *peer_name;
    }
    sum += static_cast<int64_t>(copy.size());
  }
  return sum;
}

template <int64_t (*Reads)()>
int64_t OnThreads(int threads) {
  std::vector<std::thread> pool;
  std::atomic<int64_t> sum{0};
  for (int t = 0; t < threads; ++t) pool.emplace_back([&] { sum += Reads(); });
  for (std::thread& th : pool) th.join();
  return sum.load();
}

}  // namespace

int main() {
  peer_name = new std::string(production::machine_locality::Hostname());
  printf("host name \"%s\" (%zu bytes)\n", peer_name->c_str(), peer_name->size());
  for (int threads : {1, 8}) {
    char what[64];
    snprintf(what, sizeof(what), "Hostname(), %d thread(s)", threads);
    bench::Compare(what, "std::shared_mutex copy", int64_t{kReadsPerThread} * threads,
                   [&] { return OnThreads<Ours>(threads); },
                   [&] { return OnThreads<Peer>(threads); });
  }
  return 0;
}
