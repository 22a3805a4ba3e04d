// dwarf2reader::LineInfoQueryHandler answers a batch of address queries from the rows of one
// line-table unit: each query ends up with the row of highest address among the rows from its
// image-relative address - max_distance up to that address, the last reported winning among rows
// at the same address, in whatever order the rows come. Rows from earlier units already in a query
// take part in the comparison, so one handler per unit over the same queries answers for a whole
// section. Each row costs a search by halving in the sorted queries plus a walk over those within
// max_distance.
//
// The queries come as a SortedQueries, sorted once for the whole section: a section has a unit per
// compilation unit, and sorting the batch for each of them would cost units x queries.
//
// The handler keeps views of the directory and file names (valid while the section bytes are); the
// sorted queries and the queries themselves are the caller's and outlive it. One thread at a time.
#ifndef UTIL_DEBUGINFO_LINE_INFO_QUERY_HANDLER_H_
#define UTIL_DEBUGINFO_LINE_INFO_QUERY_HANDLER_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "util/debuginfo/address_query.h"
#include "util/debuginfo/line_info.h"

namespace dwarf2reader {

// A batch of query pointers in ByAddress order.
class SortedQueries {
 public:
  explicit SortedQueries(std::vector<AddressQuery*> queries);

  const std::vector<AddressQuery*>& queries() const { return queries_; }

 private:
  std::vector<AddressQuery*> queries_;
};

class LineInfoQueryHandler : public LineInfoHandler {
 public:
  LineInfoQueryHandler(const SortedQueries* queries, int32_t max_distance);

  // Directories come numbered in order (a repeat of the last number is allowed); any other
  // number is a fault of the reader and ends the process.
  void DefineDir(const std::string_view& name, uint32_t dir_num) override;
  // A file number out of order is logged and the file appended all the same.
  void DefineFile(const std::string_view& name, int32_t file_num, uint32_t dir_num,
                  uint64_t mod_time, uint64_t length) override;
  void AddLine(uint64_t address, uint32_t file_num, uint32_t line, uint32_t column,
               uint32_t discriminator, bool end_sequence) override;

 private:
  struct FileEntry {
    uint32_t dir_num;
    std::string_view name;
  };

  std::vector<std::string_view> dirs_;  // by directory number
  std::vector<FileEntry> files_;        // by file number
  const std::vector<AddressQuery*>& queries_;  // sorted by ByAddress
  const int32_t max_distance_;
};

}  // namespace dwarf2reader

#endif  // UTIL_DEBUGINFO_LINE_INFO_QUERY_HANDLER_H_
