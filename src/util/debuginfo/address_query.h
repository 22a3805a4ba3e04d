// dwarf2reader::AddressQuery: one code address asked about, with the function symbol and the
// line-table row found for it so far. Zero when constructed. The symbol fields belong to the
// caller's symbol pass; a dwarf2reader::LineInfoQueryHandler fills the row fields, whose views
// point into the section data they were read from.
#ifndef UTIL_DEBUGINFO_ADDRESS_QUERY_H_
#define UTIL_DEBUGINFO_ADDRESS_QUERY_H_

#include <cstdint>
#include <string_view>

namespace dwarf2reader {

struct AddressQuery {
  uint64_t address = 0;       // absolute
  uint64_t load_bias = 0;     // of the image holding it; address - load_bias is searched for
  uint64_t symbol_value = 0;  // image-relative start of the best function symbol; 0 = none
  const char* symbol_name = nullptr;  // borrowed
  uint64_t row_address = 0;           // image-relative address of the chosen row; 0 = none
  std::string_view directory;         // empty when the file's directory number is 0
  std::string_view file_name;
  uint32_t line = 0;  // 0 = no row chosen
  uint32_t discriminator = 0;
};

// Orders queries by image-relative address (address - load_bias), ascending.
struct ByAddress {
  bool operator()(const AddressQuery* a, const AddressQuery* b) const {
    return a->address - a->load_bias < b->address - b->load_bias;
  }
};

}  // namespace dwarf2reader

#endif  // UTIL_DEBUGINFO_ADDRESS_QUERY_H_
