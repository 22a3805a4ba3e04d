// Lookups in a built descriptor pool: messages by full name (one and two threads), fields by name,
// fields by number inside the message's sequential run and beyond it, enum values by number.
// Names are measured against std::unordered_map under a std::shared_mutex taken shared; numbers
// against an index into a plain array.
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/harness.h"
#include "msg/descriptor.h"
#include "msg/descriptor_database.h"
#include "net/msg/proto/descriptor.msg.h"

namespace {

// Builds a schema in memory, serializes it and loads it through an encoded database into a pool,
// then times pool lookups against plain containers filled from the same descriptors. Both sides of
// a comparison therefore walk the same keys in the same order and yield the same pointers. The
// schema's names and numbers are spelled out again in main, so a change to the builder must be
// matched there. The name and field tables are filled before the loops that read them and stay
// unchanged while those run.
constexpr int kMessages = 64;
constexpr int kFields = 128;  // 1..kFields in one run, then as many numbered from 10000
constexpr int kLookups = 200000;

msg::FileDescriptorProto BenchSchema() {
  msg::FileDescriptorProto file;
  file.set_name("bench/descriptor.proto");
  file.set_package("bench.pkg");
  for (int m = 0; m < kMessages; ++m) {
    msg::DescriptorProto* message = file.add_message_type();
    message->set_name("Message" + std::to_string(m));
    // Only Message0 carries fields; the other 63 messages are empty and serve just as names to
    // look up.
    if (m != 0) continue;
    for (int f = 0; f < 2 * kFields; ++f) {
      msg::FieldDescriptorProto* field = message->add_field();
      field->set_name("field_" + std::to_string(f));
      // Index and number part ways after the first run: field_127 has number 128, while field_128
      // has number 10128, not 10000.
      field->set_number(f < kFields ? f + 1 : 10000 + f);
      field->set_label(msg::FieldDescriptorProto_LABEL_OPTIONAL);
      field->set_type(msg::FieldDescriptorProto_TYPE_INT32);
    }
  }
  msg::EnumDescriptorProto* values = file.add_enum_type();
  values->set_name("Values");
  for (int v = 0; v < kFields; ++v) {
    values->add_value()->set_name("VALUE_" + std::to_string(v));
    // The value just appended sits at index v, and its number equals that index, which the array
    // in main relies on.
    values->mutable_value(v)->set_number(v);
  }
  return file;
}

// Runs fn on a new thread and on the calling one at once, so fn must tolerate concurrent calls.
// The join has to come before the sum, because the other thread writes a.
template <typename Fn>
uintptr_t OnTwoThreads(Fn fn) {
  uintptr_t a = 0;
  std::thread other([&] { a = fn(); });
  const uintptr_t b = fn();
  other.join();
  return a + b;
}

}  // namespace

int main() {
  const std::string bytes = BenchSchema().SerializeAsString();
  msg::EncodedDescriptorDatabase database;
  if (!database.Add(bytes.data(), static_cast<int>(bytes.size()))) return 1;
  msg::DescriptorPool pool(&database);
  std::vector<std::string> names;
  for (int m = 0; m < kMessages; ++m) names.push_back("bench.pkg.Message" + std::to_string(m));
  const msg::Descriptor* message = pool.FindMessageTypeByName(names[0]);
  if (message == nullptr) return 1;
  const msg::EnumDescriptor* values = message->file()->enum_type(0);

  std::unordered_map<std::string, const void*> peer_names;
  // Looks up each name once before any timing, so the timed loops repeat lookups that have already
  // been made.
  for (const std::string& name : names) peer_names[name] = pool.FindMessageTypeByName(name);
  std::shared_mutex peer_mutex;
  const auto peer_find = [&](const std::string& name) {
    std::shared_lock lock(peer_mutex);
    // The iterator is dereferenced without an end check, so callers may pass only names stored
    // above. The lock is held until the pointer has been copied out.
    return peer_names.find(name)->second;
  };

  // The sum is local and the captured state is only looked up, so two threads can run this lambda
  // together. Adding up the addresses gives every lookup a use; unsigned wraparound is harmless.
  // 200000 lookups over 64 names hit each name 3125 times.
  const auto ours_names = [&] {
    uintptr_t sum = 0;
    for (int i = 0; i < kLookups; ++i) {
      sum += reinterpret_cast<uintptr_t>(pool.FindMessageTypeByName(names[i % kMessages]));
    }
    return sum;
  };
  const auto peer_names_run = [&] {
    uintptr_t sum = 0;
    for (int i = 0; i < kLookups; ++i) sum += reinterpret_cast<uintptr_t>(peer_find(names[i % kMessages]));
    return sum;
  };
  bench::Compare("FindMessageTypeByName hit, 1 thread", "unordered_map+shared_mutex", kLookups,
                 ours_names, peer_names_run);
  // Each thread runs the full loop, so the item count doubles to 400000.
  bench::Compare("FindMessageTypeByName hit, 2 threads", "unordered_map+shared_mutex",
                 2 * kLookups, [&] { return OnTwoThreads(ours_names); },
                 [&] { return OnTwoThreads(peer_names_run); });

  std::vector<std::string> field_names;
  std::unordered_map<std::string, const void*> peer_fields;
  for (int f = 0; f < 2 * kFields; ++f) {
    field_names.push_back("field_" + std::to_string(f));
    peer_fields[field_names.back()] = message->field(f);
  }
  bench::Compare(
      "FindFieldByName", "unordered_map+shared_mutex", kLookups,
      [&] {
        uintptr_t sum = 0;
        for (int i = 0; i < kLookups; ++i) {
          sum += reinterpret_cast<uintptr_t>(message->FindFieldByName(field_names[i % (2 * kFields)]));
        }
        return sum;
      },
      [&] {
        uintptr_t sum = 0;
        for (int i = 0; i < kLookups; ++i) {
          // Locks on every lookup, as peer_find does, though only one thread runs here, so this is
          // the uncontended cost.
          std::shared_lock lock(peer_mutex);
          sum += reinterpret_cast<uintptr_t>(peer_fields.find(field_names[i % (2 * kFields)])->second);
        }
        return sum;
      });

  // One extra slot lets the field number be the index directly; slot 0 stays null and is never
  // read, since i % kFields + 1 runs from 1 to 128.
  std::vector<const void*> index(kFields + 1);
  for (int f = 0; f < kFields; ++f) index[f + 1] = message->field(f);
  bench::Compare(
      "FindFieldByNumber in the sequential run", "array index", kLookups,
      [&] {
        uintptr_t sum = 0;
        for (int i = 0; i < kLookups; ++i) {
          sum += reinterpret_cast<uintptr_t>(message->FindFieldByNumber(i % kFields + 1));
        }
        return sum;
      },
      [&] {
        uintptr_t sum = 0;
        for (int i = 0; i < kLookups; ++i) sum += reinterpret_cast<uintptr_t>(index[i % kFields + 1]);
        return sum;
      });
  std::vector<const void*> beyond(kFields);
  // Slot f holds the field numbered 10128 + f. For i = 130 the remainder is 2: the pool is asked
  // for 10130 and the array for slot 2, both meaning field_130.
  for (int f = 0; f < kFields; ++f) beyond[f] = message->field(kFields + f);
  bench::Compare(
      "FindFieldByNumber beyond the run", "array index", kLookups,
      [&] {
        uintptr_t sum = 0;
        for (int i = 0; i < kLookups; ++i) {
          sum += reinterpret_cast<uintptr_t>(
              message->FindFieldByNumber(10000 + kFields + i % kFields));
        }
        return sum;
      },
      [&] {
        uintptr_t sum = 0;
        for (int i = 0; i < kLookups; ++i) sum += reinterpret_cast<uintptr_t>(beyond[i % kFields]);
        return sum;
      });
  std::vector<const void*> value_index(kFields);
  // Enum numbers start at 0, so unlike the field index this one needs no shift.
  for (int v = 0; v < kFields; ++v) value_index[v] = values->value(v);
  bench::Compare(
      "FindValueByNumber", "array index", kLookups,
      [&] {
        uintptr_t sum = 0;
        for (int i = 0; i < kLookups; ++i) {
          sum += reinterpret_cast<uintptr_t>(values->FindValueByNumber(i % kFields));
        }
        return sum;
      },
      [&] {
        uintptr_t sum = 0;
        for (int i = 0; i < kLookups; ++i) sum += reinterpret_cast<uintptr_t>(value_index[i % kFields]);
        return sum;
      });
  return 0;
}
