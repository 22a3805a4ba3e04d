/*
 * Builds small constant pools byte by byte and checks how ConstantPool splits, resolves and
 * rejects them. A Pool fixture owns the bytes, and Initialize must succeed before entries are
 * looked up by index. One well-formed set of entries serves the lookup tests, while short
 * hand-made pools cover truncated input. Failed lookups are judged by their empty result and, in
 * several cases, by the exact log lines.
 */
#include "zuraradi/zuvo/debuglets/java/constant_pool.h"

#include <cstdint>
#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_indexer.h"

namespace zuraradi::zuvo {
namespace {

using namespace std::string_literals;

// Big-endian, as class files store numbers: 13 gives the bytes 00 0D. The braces make a
// two-character string, so a zero byte is kept.
std::string PoolU2(int value) {
  return {static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
}

// The first ten bytes of a class file, then `entries` as its pool of `count` indexes.
std::string PoolBytes(int count, const std::string& entries) {
  // The s suffix keeps the zero bytes; a plain literal would end at the first one.
  return "\xCA\xFE\xBA\xBE\0\0\0\x3d"s + PoolU2(count) + entries;
}

// Index 1: Long 0x0102030405060708 (2 slots); 3: Integer -2; 4: Utf8 "java/lang/String";
// 5: Class 4; 6: Utf8 "[I"; 7: Class 6; 8: Double 1.5 (2 slots); 10: Float -0.5; 11: module
// (tag 19), 12: package (tag 20).
const std::string kEntries = "\x05\x01\x02\x03\x04\x05\x06\x07\x08"s + "\x03\xff\xff\xff\xfe"s +
                             "\x01\0\x10java/lang/String"s + "\x07\0\x04"s + "\x01\0\x02[I"s +
                             "\x07\0\x06"s + "\x06\x3f\xf8\0\0\0\0\0\0"s + "\x04\xbf\0\0\0"s +
                             "\x13\0\x04"s + "\x14\0\x04"s;
// One more than the highest index, 12, because index 0 is counted but holds no entry.
constexpr int kCount = 13;

// Keeps the bytes alive beside the pool that reads them. The indexer is declared before the pool
// that is given its address, so it is built first and destroyed later.
struct Pool {
  explicit Pool(std::string bytes) : data(std::move(bytes)), pool(&indexer) {}
  bool Initialize() {
    return pool.Initialize(ByteSource(data.data(), static_cast<int32_t>(data.size())), &end);
  }
  std::string data;
  JvmClassIndexer indexer;
  ConstantPool pool;
  int end = 0;
};

TEST_CASE("The pool splits into its entries, longs and doubles taking two indexes") {
  // The four extra bytes stand for what follows a pool in a class file; `end` must stop just
  // before them.
  Pool p(PoolBytes(kCount, kEntries) + "rest");
  REQUIRE(p.Initialize());
  EXPECT_EQ(p.end, static_cast<int>(p.data.size()) - 4);
  EXPECT_EQ(p.pool.size(), kCount);
  // Type 0 marks index 0 and the second slots, 2 of the Long and 9 of the Double.
  const int types[kCount] = {0, 5, 0, 3, 1, 7, 1, 7, 6, 0, 4, 19, 20};
  for (int i = 0; i < kCount; ++i) {
    CAPTURE(i);
    EXPECT_EQ(p.pool.GetType(i), types[i]);
  }
  EXPECT_EQ(p.pool.GetLong(1).value, 0x0102030405060708);
  EXPECT_EQ(p.pool.GetInteger(3).value, -2);
  EXPECT_EQ(p.pool.GetDouble(8).value, 1.5);
  EXPECT_EQ(p.pool.GetFloat(10).value, -0.5f);
  EXPECT_EQ(p.pool.GetUtf8(4)->view(), "java/lang/String");
  // Internal names become object signatures; array descriptors are used as they are.
  EXPECT_EQ(p.pool.GetClass(5)->type->GetSignature(), "Ljava/lang/String;");
  EXPECT_EQ(p.pool.GetClass(7)->type->GetSignature(), "[I");
  EXPECT_EQ(p.pool.GetClass(5)->name.view(), "java/lang/String");
  // Resolved once: the same reference every time.
  EXPECT_EQ(p.pool.GetClass(5), p.pool.GetClass(5));
}

TEST_CASE("Index 0, the count and the second slot of a long fail lookup with their log lines") {
  Pool p(PoolBytes(kCount, kEntries));
  REQUIRE(p.Initialize());
  ::testing::LogRecords log({"constant_pool.cc"});
  struct Case {
    int index;
    int expected_tag;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {0, 1, {"E Constant pool item 0 has type 0, expected 1"}},
      {2, 5, {"E Constant pool item 2 has type 0, expected 5"}},
      {kCount, 1, {"E Bad constant pool item 13"}},
      {-1, 1, {"E Bad constant pool item -1"}},
      {3, 1, {"E Constant pool item 3 has type 3, expected 1"}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.index);
    // Indexes 13 and -1 are out of range, while 0 and 2 are in range but hold no entry, hence the
    // different messages.
    EXPECT(p.pool.GetConstantPoolItem(c.index, Nullable<uint8_t>(c.expected_tag)) == nullptr);
    EXPECT_EQ(log.Take(), c.log);
  }
  EXPECT_FALSE(p.pool.GetLong(2).has_value);
  EXPECT_FALSE(p.pool.GetInteger(1).has_value);
  EXPECT(p.pool.GetUtf8(kCount) == nullptr);
  // Out of range, GetType answers 0, the same as for an unused slot.
  EXPECT_EQ(p.pool.GetType(kCount), 0);
  // A module entry never resolves as a class.
  EXPECT(p.pool.GetClass(11) == nullptr);
  // A method lookup checks the tag before it looks at what the entry may have cached.
  EXPECT(p.pool.GetMethod(5) == nullptr);
  // Takes the lines logged by the lookups since the loop, without comparing them.
  log.Take();
}

TEST_CASE("A UTF-8 entry running past the end of the bytes fails resolution") {
  // The entry claims 10 bytes of text but 3 follow. The literal is split because "abc" are hex
  // digits and would otherwise join the \x0a escape.
  Pool p(PoolBytes(2, "\x01\0\x0a" "abc"s));
  // Initialization accepts the overlong entry; the bad length only shows when the text is
  // resolved.
  REQUIRE(p.Initialize());
  ::testing::LogRecords log({"constant_pool.cc", "constant_pool.h"});
  EXPECT(p.pool.GetUtf8(1) == nullptr);
  const std::vector<std::string> expected = {"E Bad UTF-8 string in constant pool",
                                             "E Failed to resolve constant pool item of type 1"};
  EXPECT_EQ(log.Take(), expected);
}

TEST_CASE("A pool whose entries run out before its count fails to initialize") {
  ::testing::LogRecords log({"constant_pool.cc"});
  // A count of 3 calls for indexes 1 and 2, but the bytes hold just the Integer at 1.
  Pool missing(PoolBytes(3, "\x03\0\0\0\x01"s));
  EXPECT_FALSE(missing.Initialize());
  EXPECT_EQ(log.Take(), std::vector<std::string>{"W Failed to initialize constant pool item 2"});
  Pool header_only("\xCA\xFE"s);
  EXPECT_FALSE(header_only.Initialize());
  // The UTF-8 tag is followed by one byte of its two-byte length, so here Initialize itself fails.
  Pool cut_length(PoolBytes(2, "\x01\0"s));
  EXPECT_FALSE(cut_length.Initialize());
}

}  // namespace
}  // namespace zuraradi::zuvo
