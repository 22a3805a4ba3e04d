// Fuzz target: SortedQueries and LineInfoQueryHandler, driven by directory, file and row calls as
// the line-table reader makes them, against a plain model of which row answers each query.
//
// Input: a byte choosing the maximum distance (negative, 0, small, large, the largest), a byte
// for the number of units, and per unit a byte for the number of calls, each a control byte and
// its operands: a directory numbered next (or as the last one again), a file numbered next, -1
// (defined by the program), 0 or anything, with any directory number; a row at a fresh address,
// near the last one forward or back, at the same address, in the low range or at the top, with any
// file number, line and discriminator, ending a sequence or not. Then a byte for the number of
// queries, each an image-relative address (near a row, at a row plus or minus the maximum
// distance, anywhere) and a load bias (which may wrap the absolute address). Every unit gets a
// handler of its own over the same sorted queries, as the reader's caller does for a section.
//
// The reference: a file number other than -1 and the next one is logged as a warning, nothing
// else is; the sorted queries hold the same queries in ascending address - load_bias order;
// after every unit, each query holds the row of highest address among all rows so far from its
// image-relative address - max_distance up to that address (none when max_distance is negative),
// the last reported winning at equal addresses, with the file its file number named in that
// unit's files defined so far (entry 0 for a number past them, none without files) and that
// file's directory (none for directory 0 or past the unit's directories), as views of the very
// names given. The fields that belong to the caller stay as they were.
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/log_severity.h"
#include "core/log/check.h"
#include "core/log/globals.h"
#include "core/log/initialize.h"
#include "core/log/internal/globals.h"
#include "core/strings/escaping.h"
#include "testing/fuzz_input.h"
#include "testing/log_records.h"
#include "util/debuginfo/address_query.h"
#include "util/debuginfo/line_info_query_handler.h"

namespace {

using dwarf2reader::AddressQuery;
using Input = testing::FuzzInput;

constexpr size_t kMaxUnits = 4;
constexpr size_t kMaxCallsPerUnit = 64;
constexpr size_t kMaxQueries = 40;
constexpr size_t kMaxNameBytes = 6;
constexpr uint64_t kSymbolValue = 0x5eed;
constexpr char kSymbolName[] = "caller's symbol";

// A name handed to the handler: a heap block of its own, so that a view can be traced to it.
struct Name {
  std::unique_ptr<char[]> bytes;
  size_t size;
  std::string_view view() const { return {bytes.get(), size}; }
};

struct ModelFile {
  uint32_t dir_num;
  std::string_view name;
};

// One unit's tables as the handler must see them.
struct ModelUnit {
  std::vector<std::string_view> dirs;
  std::vector<ModelFile> files;
};

// What a query must hold.
struct Expected {
  bool any = false;
  uint64_t row_address = 0;
  std::string_view directory;
  std::string_view file_name;
  uint32_t line = 0;
  uint32_t discriminator = 0;
};

std::string Hex(uint64_t v) {
  char buffer[24];
  snprintf(buffer, sizeof(buffer), "0x%llx", static_cast<unsigned long long>(v));
  return buffer;
}

int32_t ReadMaxDistance(Input* in) {
  const uint8_t pick = in->Byte();
  switch (pick & 7) {
    case 0:
      return -1 - in->Byte();
    case 1:
      return INT32_MIN;
    case 2:
      return 0;
    case 3:
      return in->Byte();
    case 4:
      return in->Uint16();
    case 5:
      return 4096;
    case 6:
      return INT32_MAX;
    default:
      return static_cast<int32_t>(uint32_t{in->Uint16()} << 15);
  }
}

uint32_t ReadUint32(Input* in) {
  const uint32_t low = in->Uint16();
  return low | uint32_t{in->Uint16()} << 16;
}

std::string_view NewName(Input* in, std::vector<Name>* names) {
  const size_t n = in->Byte() % (kMaxNameBytes + 1);
  Name name{std::unique_ptr<char[]>(new char[n > 0 ? n : 1]), n};
  for (size_t i = 0; i < n; ++i) name.bytes[i] = static_cast<char>(in->Byte());
  names->push_back(std::move(name));
  return names->back().view();
}

// One call the handler is to receive.
struct Call {
  enum Kind { kDir, kFile, kLine } kind;
  std::string_view name;
  uint32_t dir_num = 0;
  int32_t file_num = 0;
  uint64_t address = 0;
  uint32_t line_file = 0;
  uint32_t line = 0;
  uint32_t discriminator = 0;
  bool end_sequence = false;
};

std::string Shown(const Call& c) {
  switch (c.kind) {
    case Call::kDir:
      return "dir " + std::to_string(c.dir_num) + " \"" + core::CHexEscape(c.name) + "\"";
    case Call::kFile:
      return "file " + std::to_string(c.file_num) + " dir " + std::to_string(c.dir_num) + " \"" +
             core::CHexEscape(c.name) + "\"";
    default:
      return "row " + Hex(c.address) + " file " + std::to_string(c.line_file) + " line " +
             std::to_string(c.line) + " disc " + std::to_string(c.discriminator) +
             (c.end_sequence ? " end" : "");
  }
}

std::vector<Call> ReadUnit(Input* in, std::vector<Name>* names, uint64_t* last_address) {
  std::vector<Call> calls;
  size_t dirs = 0;
  size_t files = 0;
  const size_t count = in->Byte() % (kMaxCallsPerUnit + 1);
  for (size_t i = 0; i < count && !in->empty(); ++i) {
    const uint8_t control = in->Byte();
    Call c{};
    switch (control & 7) {
      case 0:  // the next directory, or the last number again
        c.kind = Call::kDir;
        c.dir_num = static_cast<uint32_t>(dirs > 0 && (control & 8) != 0 ? dirs - 1 : dirs);
        c.name = NewName(in, names);
        ++dirs;
        break;
      case 1: {
        c.kind = Call::kFile;
        switch ((control >> 3) & 3) {
          case 0:
            c.file_num = static_cast<int32_t>(files);
            break;
          case 1:
            c.file_num = -1;
            break;
          case 2:
            c.file_num = 0;
            break;
          default:
            c.file_num = static_cast<int32_t>(ReadUint32(in));
            break;
        }
        const uint8_t dir = in->Byte();
        c.dir_num = (control & 0x20) != 0 ? uint32_t{dir} << 24 | ReadUint32(in) : dir % 6;
        c.name = NewName(in, names);
        ++files;
        break;
      }
      default: {
        c.kind = Call::kLine;
        switch ((control >> 3) & 7) {
          case 0:
            c.address = in->Uint64();
            break;
          case 1:
          case 2:
            c.address = *last_address + in->Byte();
            break;
          case 3:
            c.address = *last_address - in->Byte();
            break;
          case 4:
            c.address = *last_address;
            break;
          case 5:
            c.address = in->Uint16();
            break;
          case 6:
            c.address = UINT64_MAX - in->Byte();
            break;
          default:
            c.address = *last_address + in->Uint16();
            break;
        }
        const uint8_t file = in->Byte();
        c.line_file = (file & 0x80) != 0 ? ReadUint32(in) : file % 8;
        c.line = in->Uint16();
        c.discriminator = in->Byte();
        c.end_sequence = (control & 0x40) != 0 || (control & 7) == 7;
        *last_address = c.address;
        break;
      }
    }
    calls.push_back(c);
  }
  return calls;
}

// The log records of the handler, with nothing written to standard error.
testing::LogRecords& HandlerLog() {
  static testing::LogRecords* const log = [] {
    if (!core::log_internal::IsInitialized()) core::InitializeLog();
    core::SetStderrThreshold(core::LogSeverity::kFatal);
    return new testing::LogRecords({"line_info_query_handler.cc"});
  }();
  return *log;
}

// The query's key: its image-relative address.
uint64_t Key(const AddressQuery& q) { return q.address - q.load_bias; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::LogRecords& log = HandlerLog();
  log.Take();
  Input in(data, size);
  const int32_t max_distance = ReadMaxDistance(&in);
  const size_t unit_count = 1 + in.Byte() % kMaxUnits;
  std::vector<Name> names;
  names.reserve(kMaxUnits * kMaxCallsPerUnit);
  std::vector<std::vector<Call>> units;
  std::vector<uint64_t> row_addresses;
  uint64_t last_address = 0;
  for (size_t u = 0; u < unit_count; ++u) {
    units.push_back(ReadUnit(&in, &names, &last_address));
    for (const Call& c : units.back()) {
      if (c.kind == Call::kLine) row_addresses.push_back(c.address);
    }
  }

  const uint64_t reach = max_distance < 0 ? 0 : static_cast<uint64_t>(max_distance);
  const size_t query_count = in.Byte() % (kMaxQueries + 1);
  std::vector<AddressQuery> storage(query_count);
  std::vector<AddressQuery*> pointers;
  for (AddressQuery& q : storage) {
    const uint8_t how = in.Byte();
    uint64_t key;
    const uint64_t row =
        row_addresses.empty() ? 0 : row_addresses[in.Byte() % row_addresses.size()];
    switch (how & 3) {
      case 0:
        key = row + static_cast<uint64_t>(static_cast<int8_t>(in.Byte()) % 4);
        break;
      case 1:
        key = row + reach + static_cast<uint64_t>(static_cast<int8_t>(in.Byte()) % 2);
        break;
      case 2:
        key = row + in.Byte();
        break;
      default:
        key = in.Uint64();
        break;
    }
    switch ((how >> 2) & 3) {
      case 0:
        q.load_bias = 0;
        break;
      case 1:
        q.load_bias = uint64_t{in.Uint16()} << 12;
        break;
      default:
        q.load_bias = in.Uint64();
        break;
    }
    q.address = key + q.load_bias;
    q.symbol_value = kSymbolValue;
    q.symbol_name = kSymbolName;
    pointers.push_back(&q);
  }

  const dwarf2reader::SortedQueries sorted(pointers);
  const std::vector<AddressQuery*>& order = sorted.queries();
  CHECK_EQ(order.size(), storage.size()) << "the sorted queries lost or gained some";
  std::vector<int> seen(storage.size(), 0);
  for (size_t i = 0; i < order.size(); ++i) {
    const size_t index = static_cast<size_t>(order[i] - storage.data());
    CHECK(index < storage.size() && seen[index]++ == 0) << "sorted query " << i << " is foreign";
    if (i > 0) {
      CHECK(Key(*order[i - 1]) <= Key(*order[i]))
          << "sorted queries out of order at " << i << ": " << Hex(Key(*order[i - 1])) << " then "
          << Hex(Key(*order[i]));
    }
  }

  std::vector<Expected> expected(storage.size());
  // The calls up to the end of unit `last`, for the messages.
  auto history = [&](size_t last) {
    std::string out = "max distance " + std::to_string(max_distance) + ";";
    for (size_t u = 0; u <= last; ++u) {
      out += " unit " + std::to_string(u) + ":";
      for (const Call& c : units[u]) out += " " + Shown(c) + ";";
    }
    return out;
  };
  for (size_t u = 0; u < units.size(); ++u) {
    dwarf2reader::LineInfoQueryHandler handler(&sorted, max_distance);
    ModelUnit model;
    for (const Call& c : units[u]) {
      switch (c.kind) {
        case Call::kDir:
          handler.DefineDir(c.name, c.dir_num);
          model.dirs.push_back(c.name);
          CHECK(log.Take().empty()) << "logged for " << Shown(c);
          break;
        case Call::kFile: {
          handler.DefineFile(c.name, c.file_num, c.dir_num, 0, 0);
          // Only a number that is neither -1 nor the next one is logged.
          const bool in_order = c.file_num == -1 || static_cast<int64_t>(c.file_num) ==
                                                        static_cast<int64_t>(model.files.size());
          model.files.push_back({c.dir_num, c.name});
          const std::vector<std::string> records = log.Take();
          if (in_order) {
            CHECK(records.empty()) << "logged for " << Shown(c) << ": " << records[0];
          } else {
            CHECK(records.size() == 1 &&
                  records[0] == "W unexpected definition of file_num " + std::to_string(c.file_num))
                << records.size() << " records for " << Shown(c);
          }
          break;
        }
        case Call::kLine:
          handler.AddLine(c.address, c.line_file, c.line, 0, c.discriminator, c.end_sequence);
          CHECK(log.Take().empty()) << "logged for " << Shown(c);
          if (max_distance < 0) break;
          for (size_t i = 0; i < storage.size(); ++i) {
            const uint64_t key = Key(storage[i]);
            if (c.address > key || key - c.address > reach) continue;
            Expected& e = expected[i];
            if (e.any && e.row_address > c.address) continue;
            e = Expected{true, c.address, {}, {}, c.line, c.discriminator};
            if (model.files.empty()) continue;
            const ModelFile& file = model.files[c.line_file < model.files.size() ? c.line_file : 0];
            e.file_name = file.name;
            if (file.dir_num != 0 && file.dir_num < model.dirs.size()) {
              e.directory = model.dirs[file.dir_num];
            }
          }
          break;
      }
    }
    for (size_t i = 0; i < storage.size(); ++i) {
      const AddressQuery& q = storage[i];
      const Expected& e = expected[i];
      auto what = [&] {
        return "query " + std::to_string(i) + " at " + Hex(Key(q)) + " (" + Hex(q.address) + " - " +
               Hex(q.load_bias) + ") after unit " + std::to_string(u) + "; " + history(u);
      };
      CHECK_EQ(q.row_address, e.row_address) << what();
      CHECK_EQ(q.line, e.line) << what();
      CHECK_EQ(q.discriminator, e.discriminator) << what();
      CHECK(q.file_name.data() == e.file_name.data() && q.file_name.size() == e.file_name.size())
          << "file \"" << core::CHexEscape(q.file_name) << "\", expected \""
          << core::CHexEscape(e.file_name) << "\" for " << what();
      CHECK(q.directory.data() == e.directory.data() && q.directory.size() == e.directory.size())
          << "directory \"" << core::CHexEscape(q.directory) << "\", expected \""
          << core::CHexEscape(e.directory) << "\" for " << what();
      CHECK(q.symbol_value == kSymbolValue && q.symbol_name == kSymbolName)
          << "the caller's fields changed for " << what();
    }
  }
  return 0;
}
