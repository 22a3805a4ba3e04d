/*
 * Tests the mmap profile encoder from both ends. A fake allocator profile feeds hand-made records
 * through the same callback interface as a real one, and the result is checked field by field,
 * then serialised and read back by go tool pprof. A table of titles covers the error statuses, and
 * the last check collects this process's own profile if the allocator is linked. A counter bumped
 * by the fake's destructor shows that the input is consumed.
 */
#include "vurevured/profiles/malloc_profile.h"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pcmalloc/mmap_profile.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace vurevured {
namespace profiles {
namespace {

// An allocator profile of the given title and entries (each with its own stack and extras).
class FakeAllocatorProfile : public base::Profile {
 public:
  struct Record {
    int64_t sum;
    int64_t count;
    std::vector<void*> stack;
    std::vector<int64_t> extra;
  };

  // `destroyed` is borrowed and must outlive the profile; null turns the counting off.
  FakeAllocatorProfile(std::string title, std::vector<Record> records, int* destroyed = nullptr)
      : title_(std::move(title)), records_(std::move(records)), destroyed_(destroyed) {}
  ~FakeAllocatorProfile() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }

  const char* old_format_title() const override { return title_.c_str(); }
  void Iterate(void* arg, void (*fn)(void* arg, const Entry& entry)) const override {
    for (const Record& r : records_) {
      // The entry only points into the record's vectors, so it is good for as long as records_ is
      // left alone, which covers the callback.
      const Entry entry = {r.sum,          r.count,        static_cast<int>(r.stack.size()),
                           r.stack.data(), r.extra.size(), r.extra.data()};
      fn(arg, entry);
    }
  }
  int64_t period() const override { return 0; }

 private:
  std::string title_;
  std::vector<Record> records_;
  int* destroyed_;
};

// Never called: just their addresses are used, as stack frames. The differing constants keep the
// two bodies distinct, so they cannot be folded into one address.
[[gnu::noinline]] int MmapCreatorA(int x) { return x * 5 + 1; }
[[gnu::noinline]] int MmapCreatorB(int x) { return x * 7 + 2; }

// Gives an address a little way into the function, so that it is still inside after the encoder
// subtracts one: +4 becomes +3. Being real code, it also lies in one of the process's mappings.
void* ReturnAddressIn(int (*function)(int)) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(function) + 4);
}

// One label as "key=num unit".
std::vector<std::string> LabelsOf(const Profile& p, const Sample& s) {
  std::vector<std::string> out;
  for (const Label& l : s.label()) {
    // The space is written even when the unit is empty, hence expected texts such as "protection=3
    // " below.
    out.push_back(p.string_table(l.key()) + "=" + std::to_string(l.num()) + " " +
                  p.string_table(l.num_unit()));
  }
  return out;
}

TEST_CASE("MakeMallocProfile of an mmap profile: types, values, labels, read by go tool pprof") {
  using Record = FakeAllocatorProfile::Record;
  void* a = ReturnAddressIn(&MmapCreatorA);
  void* b = ReturnAddressIn(&MmapCreatorB);
  // extras: resident, virtual, alignment (0 in the format), protection, flags, swapped, stale
  std::vector<Record> records = {
      {8192, 1, {a, b}, {8192, 16384, 0, 3, 0x22, 4096, 0}},
      {4096, 0, {b}, {4096, 0, 0, 1, 0x2, 0, 512}},     // count 0: no "bytes", no "request"
      {10000, 2, {a}, {10000, 20480, 64}},              // three extras: no protection, flags
  };
  int destroyed = 0;
  core::StatusOr<std::unique_ptr<Profile>> made = MakeMallocProfile(
      std::make_unique<FakeAllocatorProfile>("mmapz v1", records, &destroyed),
      core::UnixEpoch() + core::Seconds(7), core::Milliseconds(3));
  REQUIRE(made.ok());
  EXPECT_EQ(destroyed, 1);  // consumed
  const Profile& p = **made;
  auto text = [&](int64_t id) { return p.string_table(static_cast<int>(id)); };

  EXPECT_EQ(text(p.period_type().type()), "space");
  EXPECT_EQ(text(p.period_type().unit()), "bytes");
  std::vector<std::string> types;
  for (const ValueType& t : p.sample_type()) types.push_back(text(t.type()) + "/" + text(t.unit()));
  EXPECT_EQ(types, (std::vector<std::string>{"virtual_size/bytes", "regions/count",
                                             "resident_size/bytes", "swapped_size/bytes",
                                             "stale_size/bytes"}));
  EXPECT_EQ(text(p.default_sample_type()), "resident_size");
  // Seven seconds past the epoch and three milliseconds, both in nanoseconds.
  EXPECT_EQ(p.time_nanos(), 7000000000);
  EXPECT_EQ(p.duration_nanos(), 3000000);
  EXPECT_EQ(p.period(), 0);
  // The mappings are those of the running test, so only their presence can be checked.
  EXPECT_GT(p.mapping_size(), 0);

  REQUIRE_EQ(p.sample_size(), 3);
  // In sample type order, not extras order. The first record's extras start 8192, 16384, but its
  // values start with virtual 16384, then count 1, then sum 8192. The third has no swapped or
  // stale extras, so both read as 0.
  const std::vector<int64_t> values[] = {{16384, 1, 8192, 4096, 0},
                                         {0, 0, 4096, 0, 512},
                                         {20480, 2, 10000, 0, 0}};
  // In the order the encoder adds them. 0x22 prints as 34, 10000 / 2 gives 5000, and an alignment
  // of 0 gets no label while 64 does.
  const std::vector<std::string> labels[] = {
      {"bytes=8192 bytes", "request=16384 bytes", "protection=3 ", "flags=34 "},
      {"protection=1 ", "flags=2 "},
      {"bytes=5000 bytes", "request=20480 bytes", "alignment=64 bytes"},
  };
  for (int i = 0; i < 3; ++i) {
    CAPTURE(i);
    const auto& sample_values = p.sample(i).value();
    EXPECT_EQ(std::vector<int64_t>(sample_values.begin(), sample_values.end()), values[i]);
    EXPECT_EQ(LabelsOf(p, p.sample(i)), labels[i]);
    // Each stack address became a location at the address less one.
    REQUIRE_EQ(p.sample(i).location_id_size(), static_cast<int>(records[i].stack.size()));
    for (size_t j = 0; j < records[i].stack.size(); ++j) {
      const uint64_t id = p.sample(i).location_id(static_cast<int>(j));
      // Ids start at 1 and location id n sits at index n - 1, so an id of 0 would wrap the index
      // below.
      REQUIRE_GE(id, 1u);
      EXPECT_EQ(p.location(static_cast<int>(id - 1)).address(),
                reinterpret_cast<uintptr_t>(records[i].stack[j]) - 1);
    }
  }

  // The reference reader takes it, with the types in order and the default first in its view.
  const std::string path = "/tmp/mmap_profile." + std::to_string(getpid());
  // The temporary stream closes at the end of this statement, so the file is complete before pprof
  // opens it.
  std::ofstream(path, std::ios::binary) << p.SerializeAsString();
  // Error output is merged in so that a failing pprof shows its message in the captured text.
  // Without symbolizing, samples list bare location ids.
  const std::string raw =
      testing::RunCommand("HOME=/tmp go tool pprof -raw -symbolize=none '" + path + "' 2>&1");
  // Removed before the checks, so a failed one leaves no file behind.
  unlink(path.c_str());
  CAPTURE(raw);
  // pprof prints labels sorted by key, so flags come before protection here, though they were
  // added after it. Frame b is location 2 in both the first and second samples: equal addresses
  // share one location.
  for (const char* line : {
           "virtual_size/bytes regions/count resident_size/bytes[dflt] swapped_size/bytes "
           "stale_size/bytes\n",
           "      16384          1       8192       4096          0: 1 2 \n"
           "                bytes:[8192 bytes] flags:[34] protection:[3] request:[16384 bytes]\n",
           "          0          0       4096          0        512: 2 \n"
           "                flags:[2] protection:[1]\n",
           "      20480          2      10000          0          0: 1 \n"
           "                alignment:[64 bytes] bytes:[5000 bytes] request:[20480 bytes]\n",
       }) {
    CAPTURE(line);
    EXPECT(raw.find(line) != std::string::npos);
  }
}

TEST_CASE("MakeMallocProfile and CollectMmapProto answer with their status texts") {
  // "mmap" is one character short of the prefix and "heapz" has its length but other letters;
  // "mmapz" alone is enough, and a profile with no entries is still a success.
  const struct {
    const char* title;  // null: no profile
    core::StatusCode code;
    const char* message;
  } cases[] = {
      {nullptr, core::StatusCode::kUnimplemented,
       "Memory profiling not available, try enabling pcmalloc"},
      {"mmap", core::StatusCode::kInvalidArgument, "Unexpected profile format"},
      {"heapz", core::StatusCode::kInvalidArgument, "Unexpected profile format"},
      {"", core::StatusCode::kInvalidArgument, "Unexpected profile format"},
      {"mmapz", core::StatusCode::kOk, ""},
  };
  for (const auto& c : cases) {
    CAPTURE((c.title != nullptr ? c.title : "(null)"));
    // Counted afresh for each case: a rejected profile must be destroyed just like an accepted
    // one, and with a null title there is nothing to destroy.
    int destroyed = 0;
    std::unique_ptr<const base::Profile> in;
    if (c.title != nullptr) {
      in = std::make_unique<FakeAllocatorProfile>(c.title, std::vector<FakeAllocatorProfile::Record>{},
                                                  &destroyed);
    }
    auto made = MakeMallocProfile(std::move(in), core::UnixEpoch(), core::ZeroDuration());
    EXPECT_EQ(made.status().code(), c.code);
    EXPECT_EQ(made.status().message(), c.message);
    EXPECT_EQ(destroyed, c.title != nullptr ? 1 : 0);
  }
  // Where the allocator is linked its mmap profiler is on, with this program's mappings in it.
  auto collected = CollectMmapProto();
  // The same address test as in CollectMmapProto picks the expected outcome, so the test holds
  // with either allocator.
  if (&pcmalloc::GetMmapProfile != nullptr) {
    REQUIRE(collected.ok());
    EXPECT_GT((*collected)->sample_size(), 0);
  } else {
    EXPECT_EQ(collected.status().code(), core::StatusCode::kNotFound);
    EXPECT_EQ(collected.status().message(), "Mmap profiling not available, try enabling mmapz.");
  }
}

}  // namespace
}  // namespace profiles
}  // namespace vurevured
