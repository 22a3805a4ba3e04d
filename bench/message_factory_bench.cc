// Prototype lookups of registered types from 1 to 8 reader threads: the generated message
// factory's GetPrototype against tbb::concurrent_unordered_map::find and a std::unordered_map under
// a std::shared_mutex taken shared, over the same (descriptor, prototype) pairs. Ratios are ours /
// peer in wall time for the same work, so below 1 means we are faster.
#include <tbb/concurrent_unordered_map.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/harness.h"
#include "monitoring/pylonex/public/metric_values.msg.h"
#include "msg/descriptor.h"
#include "msg/message.h"

namespace {

// Fixed per thread, so total work grows with the thread count: 8 threads make 8,388,608 lookups.
constexpr int kLookupsPerThread = 1 << 20;

// Runs `per_thread` on `threads` threads and sums what they return.
template <typename Fn>
uintptr_t OnThreads(int threads, Fn per_thread) {
  // Sized up front so that each thread writes its own element without locking. There must be at
  // least one thread, because element 0 is written unconditionally.
  std::vector<uintptr_t> sums(static_cast<size_t>(threads));
  std::vector<std::thread> workers;
  // The index is copied because the loop variable changes while workers start; the other captures
  // may be references since all workers are joined before returning.
  for (int t = 1; t < threads; ++t) workers.emplace_back([&, t] { sums[t] = per_thread(t); });
  // The calling thread does share 0, so a one-thread run starts no thread at all.
  sums[0] = per_thread(0);
  for (std::thread& worker : workers) worker.join();
  // Read only after the joins, which make the workers' writes visible here. Unsigned addition may
  // wrap harmlessly.
  uintptr_t total = 0;
  for (uintptr_t sum : sums) total += sum;
  return total;
}

}  // namespace

int main() {
  msg::MessageFactory* factory = msg::MessageFactory::generated_factory();
  const msg::FileDescriptor* file =
      monitoring::pylonex::StreamValue::default_instance().GetDescriptor()->file();
  std::vector<const msg::Descriptor*> keys;
  for (int i = 0; i < file->message_type_count(); ++i) keys.push_back(file->message_type(i));
  tbb::concurrent_unordered_map<const msg::Descriptor*, const msg::Message*> tbb_map;
  std::unordered_map<const msg::Descriptor*, const msg::Message*> locked_map;
  std::shared_mutex locked_map_mutex;
  // Looks up each prototype once before timing, so the measured calls are repeat lookups. Both
  // maps receive every key here and are only read afterwards, which is why the timed loops use the
  // result of find without comparing it to end().
  for (const msg::Descriptor* key : keys) {
    const msg::Message* prototype = factory->GetPrototype(key);  // registers the file
    if (prototype == nullptr) {
      std::printf("no prototype for %s\n", key->full_name().c_str());
      return 1;
    }
    tbb_map.emplace(key, prototype);
    locked_map.emplace(key, prototype);
  }
  const size_t key_count = keys.size();
  bench::Options options;
  options.repetitions = 7;
  options.goal = 1.0;
  for (int threads : {1, 2, 4, 8}) {
    const int64_t items = static_cast<int64_t>(threads) * kLookupsPerThread;
    // Thread t starts at key t and walks the keys in a circle: with 5 keys, thread 3 visits 3, 4,
    // 0, 1 and so on. All three sides use this same order, and summing the pointers gives every
    // lookup's result a use.
    auto ours = [&] {
      return OnThreads(threads, [&](int t) {
        uintptr_t sum = 0;
        for (int i = 0; i < kLookupsPerThread; ++i) {
          sum += reinterpret_cast<uintptr_t>(
              factory->GetPrototype(keys[static_cast<size_t>(i + t) % key_count]));
        }
        return sum;
      });
    };
    auto tbb_find = [&] {
      return OnThreads(threads, [&](int t) {
        uintptr_t sum = 0;
        for (int i = 0; i < kLookupsPerThread; ++i) {
          sum += reinterpret_cast<uintptr_t>(
              tbb_map.find(keys[static_cast<size_t>(i + t) % key_count])->second);
        }
        return sum;
      });
    };
    auto shared_find = [&] {
      return OnThreads(threads, [&](int t) {
        uintptr_t sum = 0;
        for (int i = 0; i < kLookupsPerThread; ++i) {
          // Taken anew for each lookup, so the cost of locking and unlocking is part of what is
          // timed, as it would be for independent readers.
          std::shared_lock lock(locked_map_mutex);
          sum += reinterpret_cast<uintptr_t>(
              locked_map.find(keys[static_cast<size_t>(i + t) % key_count])->second);
        }
        return sum;
      });
    };
    const std::string what = "GetPrototype hit, " + std::to_string(threads) + " threads";
    bench::Compare(what, "tbb concurrent_unordered_map::find", items, ours, tbb_find, options);
    bench::Compare(what, "std::unordered_map + shared_mutex", items, ours, shared_find,
                   bench::Options{options.warmup, options.repetitions, 0});
  }
  return 0;
}
