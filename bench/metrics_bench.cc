// The counting path of the metrics registry's counters: an increment of an existing tuple of a
// Counter and of an existing key of a CpuLocalCounter, against a std::atomic<int64_t> fetch-add
// on one line shared by every thread, and against the peer's lock-free hash table: a lookup
// under its read-side lock followed by an atomic add to the found entry. Each runs at one thread
// and at one thread per CPU the process may run on; every thread makes the same number of
// increments over the same 16 keys. Ratios are ours / peer in time: below 1 means we are faster.
#define _LGPL_SOURCE 1
#include <urcu/urcu-memb.h>
#include <urcu/rculfhash.h>
#include <urcu/uatomic.h>

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "core/container/hash.h"
#include "monitoring/pylonex/public/counter.h"
#include "monitoring/pylonex/public/cpu_local_counter.h"
#include "monitoring/pylonex/public/metric_set.h"

namespace {

constexpr int kIncrementsPerThread = 1 << 20;
constexpr int kKeys = 16;

std::vector<std::string>& Keys() {
  static std::vector<std::string>* keys = [] {
    auto* k = new std::vector<std::string>;
    for (int i = 0; i < kKeys; ++i) k->push_back("status_" + std::to_string(i));
    return k;
  }();
  return *keys;
}

// Lives until the process ends, as the counters registered in it do.
monitoring::pylonex::MetricSet* bench_set = new monitoring::pylonex::MetricSet;
monitoring::pylonex::Counter<std::string>* counter;
monitoring::pylonex::CpuLocalCounter<std::string>* cpu_local;
alignas(64) std::atomic<int64_t> shared_count{0};

// The peer's table: one node per key.
struct PeerEntry {
  std::string key;
  int64_t count = 0;
  cds_lfht_node node;
};
cds_lfht* peer_table;

size_t KeyHash(std::string_view key) { return core::Hash<std::string_view>()(key); }

int PeerMatch(cds_lfht_node* node, const void* key) {
  const PeerEntry* e = caa_container_of(node, PeerEntry, node);
  return e->key == *static_cast<const std::string_view*>(key);
}

struct Ours {
  static void Register() {}
  static void Unregister() {}
  static int64_t Run(int t) {
    const std::vector<std::string>& keys = Keys();
    for (int i = 0; i < kIncrementsPerThread; ++i) counter->Increment(keys[(i + t) % kKeys]);
    return kIncrementsPerThread;
  }
};

struct OursPerCpu {
  static void Register() {}
  static void Unregister() {}
  static int64_t Run(int t) {
    const std::vector<std::string>& keys = Keys();
    for (int i = 0; i < kIncrementsPerThread; ++i) cpu_local->IncrementBy(1, keys[(i + t) % kKeys]);
    return kIncrementsPerThread;
  }
};

struct SharedAtomic {
  static void Register() {}
  static void Unregister() {}
  static int64_t Run(int) {
    for (int i = 0; i < kIncrementsPerThread; ++i) {
      shared_count.fetch_add(1, std::memory_order_relaxed);
    }
    return kIncrementsPerThread;
  }
};

struct Peer {
  static void Register() { urcu_memb_register_thread(); }
  static void Unregister() { urcu_memb_unregister_thread(); }
  static int64_t Run(int t) {
    const std::vector<std::string>& keys = Keys();
    int64_t found = 0;
    for (int i = 0; i < kIncrementsPerThread; ++i) {
      const std::string_view key = keys[(i + t) % kKeys];
      cds_lfht_iter iter;
      urcu_memb_read_lock();
      cds_lfht_lookup(peer_table, KeyHash(key), PeerMatch, &key, &iter);
      cds_lfht_node* node = cds_lfht_iter_get_node(&iter);
      if (node != nullptr) {
        uatomic_add(&caa_container_of(node, PeerEntry, node)->count, 1);
        ++found;
      }
      urcu_memb_read_unlock();
    }
    return found;
  }
};

template <typename Side>
int64_t OnThreads(int threads) {
  std::vector<std::thread> pool;
  std::atomic<int64_t> sum{0};
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      Side::Register();
      sum += Side::Run(t);
      Side::Unregister();
    });
  }
  for (auto& th : pool) th.join();
  return sum.load();
}

// The CPUs this process may run on.
int AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return CPU_COUNT(&set);
}

}  // namespace

int main() {
  counter = new monitoring::pylonex::Counter<std::string>(
      monitoring::pylonex::MetricName("/bench/metrics/counter", bench_set), "status",
      monitoring::pylonex::Metadata("bench"));
  cpu_local = new monitoring::pylonex::CpuLocalCounter<std::string>(
      monitoring::pylonex::MetricName("/bench/metrics/cpu_local", bench_set), "status",
      monitoring::pylonex::Metadata("bench"));
  peer_table = cds_lfht_new_flavor(kKeys, kKeys, 0, CDS_LFHT_AUTO_RESIZE, &urcu_memb_flavor,
                                   nullptr);
  urcu_memb_register_thread();
  for (const std::string& key : Keys()) {
    counter->Increment(key);
    cpu_local->IncrementBy(1, key);
    auto* e = new PeerEntry;
    e->key = key;
    cds_lfht_node_init(&e->node);
    const std::string_view view = e->key;
    urcu_memb_read_lock();
    cds_lfht_add_unique(peer_table, KeyHash(view), PeerMatch, &view, &e->node);
    urcu_memb_read_unlock();
  }
  urcu_memb_unregister_thread();

  const int cpus = AllowedCpus();
  printf("threads: 1 and %d (the CPUs this process may use)\n", cpus);
  for (int threads : {1, cpus}) {
    const int64_t items = int64_t{kIncrementsPerThread} * threads;
    char what[96];
    bench::Options counter_vs_atomic;
    if (threads == 1) counter_vs_atomic.goal = 4.0;
    snprintf(what, sizeof(what), "Counter increment, %d thread(s)", threads);
    bench::Compare(what, "shared atomic add", items, [&] { return OnThreads<Ours>(threads); },
                   [&] { return OnThreads<SharedAtomic>(threads); }, counter_vs_atomic);
    bench::Options counter_vs_peer;
    counter_vs_peer.goal = 1.2;
    bench::Compare(what, "peer lfht lookup+add", items, [&] { return OnThreads<Ours>(threads); },
                   [&] { return OnThreads<Peer>(threads); }, counter_vs_peer);
    snprintf(what, sizeof(what), "CpuLocalCounter increment, %d thread(s)", threads);
    bench::Options per_cpu_vs_atomic;
    if (threads == cpus && cpus > 1) per_cpu_vs_atomic.goal = 0.2;
    bench::Compare(what, "shared atomic add", items,
                   [&] { return OnThreads<OursPerCpu>(threads); },
                   [&] { return OnThreads<SharedAtomic>(threads); }, per_cpu_vs_atomic);
    bench::Compare(what, "peer lfht lookup+add", items,
                   [&] { return OnThreads<OursPerCpu>(threads); },
                   [&] { return OnThreads<Peer>(threads); });
    if (cpus == 1) break;
  }
  return 0;
}
