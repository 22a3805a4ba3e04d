/*
 * Turns line-table callbacks into answers written straight into the caller's queries. DefineDir
 * and DefineFile append to two tables indexed by number, and AddLine resolves a row's file and
 * directory through them, so a unit's tables must be defined before its rows. AddLine finds the
 * first query at or above the row by binary search, then walks upward and overwrites each query
 * whose stored row is not higher.
 */
#include "util/debuginfo/line_info_query_handler.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/log/check.h"
#include "core/log/log.h"

namespace dwarf2reader {
namespace {

// The image-relative address. AddLine's binary search compares by it, so the queries must be
// sorted by this same value.
uint64_t Key(const AddressQuery* query) { return query->address - query->load_bias; }

}  // namespace

SortedQueries::SortedQueries(std::vector<AddressQuery*> queries) : queries_(std::move(queries)) {
  std::sort(queries_.begin(), queries_.end(), ByAddress());
}

LineInfoQueryHandler::LineInfoQueryHandler(const SortedQueries* queries, int32_t max_distance)
    : queries_(queries->queries()), max_distance_(max_distance) {}

void LineInfoQueryHandler::DefineDir(const std::string_view& name, uint32_t number) {
  // Widened, so that the highest number plus one does not come round to an empty table's size.
  const uint64_t dir_num = number;
  CHECK(dir_num == dirs_.size() || (dir_num + 1 == dirs_.size()));
  dirs_.push_back(name);
}

void LineInfoQueryHandler::DefineFile(const std::string_view& name, int32_t file_num,
                                      uint32_t dir_num, uint64_t /*mod_time*/,
                                      uint64_t /*length*/) {
  // -1 marks a file defined inside the line program; it takes the next index without a warning.
  if (file_num != -1 && static_cast<uint64_t>(file_num) != files_.size()) {
    LOG(WARNING) << "unexpected definition of file_num " << file_num;
  }
  files_.push_back({dir_num, name});
}

void LineInfoQueryHandler::AddLine(uint64_t address, uint32_t file_num, uint32_t line,
                                   uint32_t /*column*/, uint32_t discriminator,
                                   bool /*end_sequence*/) {
  // Cast to unsigned, a negative distance would become a huge reach.
  if (max_distance_ < 0) return;
  const uint64_t reach = static_cast<uint64_t>(max_distance_);
  auto it = std::lower_bound(queries_.begin(), queries_.end(), address,
                             [](const AddressQuery* q, uint64_t a) { return Key(q) < a; });
  // The search left only keys at or above address, so the subtraction cannot wrap. With a reach of
  // 4096, a row at 0x1030 serves keys 0x1030 to 0x2030.
  for (; it != queries_.end() && Key(*it) - address <= reach; ++it) {
    AddressQuery* query = *it;
    // A tie passes, so a later row at the same address overwrites.
    if (query->row_address > address) continue;
    std::string_view file_name;
    std::string_view directory;
    if (!files_.empty()) {
      const FileEntry& file = files_[file_num < files_.size() ? file_num : 0];
      file_name = file.name;
      // Directory 0 is the unit's own; a number past the table names nothing.
      if (file.dir_num != 0 && file.dir_num < dirs_.size()) directory = dirs_[file.dir_num];
    }
    query->row_address = address;
    query->file_name = file_name;
    query->directory = directory;
    query->line = line;
    query->discriminator = discriminator;
  }
}

}  // namespace dwarf2reader
