// Readers of a map field whose repeated view is stale, on several threads at once.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "msg/map_field.h"
#include "msg/map_key_value.h"
#include "msg/reflection.h"
#include "msg/testing/reflection_maps.msg.h"
#include "testing/test.h"

namespace {

using msg::internal::DynamicMapField;
using msg::internal::MapFieldBase;

TEST_CASE("Readers of a stale repeated view rebuild it once and see the same entries") {
  // A finished rebuild leaves the field in kClean, so one field can show the race once; a new
  // field per round gives the threads 50 chances to collide.
  for (int round = 0; round < 50; ++round) {
    CAPTURE(round);
    DynamicMapField field(&rmaps::Maps_NamesEntry::default_instance());
    for (int32_t k = 0; k < 64; ++k) {
      msg::MapKey key;
      key.SetInt32Value(k);
      msg::MapValueRef value;
      field.InsertOrLookupMapValue(key, &value);
      value.SetStringValue(std::to_string(k));
    }
    // Writing through the map left the entry list stale. Were the field already clean, the readers
    // would find nothing to rebuild and the case would prove nothing.
    REQUIRE(field.state() == MapFieldBase::kMapDirty);
    constexpr int kReaders = 4;
    std::atomic<int> ready{0};
    std::vector<const void*> seen(kReaders);
    std::vector<int> sizes(kReaders);
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
      readers.emplace_back([&, t] {
        ready.fetch_add(1);
        // Spinning until the count reaches 4 releases the readers almost together, so that their
        // first reads can overlap while the view is still stale.
        while (ready.load() < kReaders) {
        }
        const auto& entries = field.GetRepeatedField();
        // Each thread writes the slot of its own index in a vector sized beforehand, so the writes
        // need no lock; join() below makes them visible to the checks.
        seen[t] = &entries;
        sizes[t] = entries.size();
      });
    }
    for (auto& r : readers) r.join();
    for (int t = 0; t < kReaders; ++t) {
      EXPECT(seen[t] == seen[0]);
      EXPECT(sizes[t] == 64);
    }
    // A second rebuild would have added 64 more entry messages after the cleared ones.
    int allocated = 0;
    field.GetRepeatedField().ForEachAllocated([&allocated](void*) { ++allocated; });
    EXPECT(allocated == 64);
    EXPECT(field.state() == MapFieldBase::kClean);
  }
}

TEST_CASE("Readers of a stale map rebuild it once") {
  for (int round = 0; round < 50; ++round) {
    CAPTURE(round);
    rmaps::Maps m;
    auto* names = static_cast<MapFieldBase*>(
        m.GetReflection()->MutableMapData(&m, m.GetDescriptor()->FindFieldByName("names")));
    // Asking for the mutable entries marks the map as stale; the loop then fills 32 entries
    // without touching the map.
    auto* entries = names->MutableRepeatedField();
    for (int32_t k = 0; k < 32; ++k) {
      auto* e = static_cast<rmaps::Maps_NamesEntry*>(
          entries->Add(rmaps::Maps_NamesEntry::default_instance()));
      e->set_key(k);
      e->set_value(std::to_string(k));
    }
    REQUIRE(names->state() == MapFieldBase::kRepeatedDirty);
    constexpr int kReaders = 4;
    std::atomic<int> ready{0};
    std::vector<int> sizes(kReaders);
    std::vector<std::string> values(kReaders);
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
      readers.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kReaders) {
        }
        const rmaps::Maps& view = m;
        sizes[t] = static_cast<int>(view.names().size());
        // Keys run from 0 to 31 and t from 0 to 3, so Find has an entry to return; reader 2, for
        // instance, expects "2".
        values[t] = *view.names().Find(t);
      });
    }
    for (auto& r : readers) r.join();
    for (int t = 0; t < kReaders; ++t) {
      EXPECT(sizes[t] == 32);
      EXPECT(values[t] == std::to_string(t));
    }
    EXPECT(names->state() == MapFieldBase::kClean);
  }
}

}  // namespace
