// Zone tables compiled into the program: name, TZif bytes and length per zone, sorted by name
// byte-wise. The critical table holds the zones a process cannot do without; the embedded table
// (a full database) is empty in this system. Constant data; thread-safe.
#ifndef BASE_INTERNAL_ZONEINFO_TABLES_H_
#define BASE_INTERNAL_ZONEINFO_TABLES_H_

#include <cstddef>

namespace third_party_tz {

struct ZoneInfoEntry {
  const char* name;
  const unsigned char* data;
  size_t length;
};

const ZoneInfoEntry* zoneinfo_critical_create();
size_t zoneinfo_critical_size();

// Null, 0 and null: there is no embedded table.
const ZoneInfoEntry* zoneinfo_embedded_create();
size_t zoneinfo_embedded_size();
const char* zoneinfo_embedded_version();

}  // namespace third_party_tz

#endif  // BASE_INTERNAL_ZONEINFO_TABLES_H_
