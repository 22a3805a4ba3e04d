// Tests' reader of gzip-compressed profiles: the one gzip member of `in`, inflated whole.
#ifndef VUREVURED_PROFILES_TESTING_GUNZIP_H_
#define VUREVURED_PROFILES_TESTING_GUNZIP_H_

#include <zlib.h>

#include <string>

#include "testing/test.h"

namespace vurevured {
namespace profiles_testing {

inline std::string Gunzip(const std::string& in) {
  z_stream z = {};
  REQUIRE_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  REQUIRE_EQ(rc, Z_STREAM_END);
  REQUIRE_EQ(z.avail_in, 0u);  // nothing after the member
  return out;
}

}  // namespace profiles_testing
}  // namespace vurevured

#endif  // VUREVURED_PROFILES_TESTING_GUNZIP_H_
