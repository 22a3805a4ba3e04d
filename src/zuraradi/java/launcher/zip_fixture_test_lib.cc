/*
 * Builds small zip archives in memory and puts test bytes on disk. MakeArchive appends each
 * entry's local header and contents to the output while collecting the matching directory records
 * in a second string, then appends that directory and the end record. The Put helpers write the
 * number fields. WriteTempFile creates one temporary directory per process at its first call and
 * places every file in it.
 */
#include "zuraradi/java/launcher/zip_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <zlib.h>

#include <cstdint>
#include <fstream>

#include "core/log/check.h"

namespace zuraradi_java_launcher {
namespace testing_zip {
namespace {

// Low byte first, as zip stores its numbers: 0x0403 goes out as 03 04. Bits above the low 16 are
// dropped, so a name length or an entry count must stay below 65536.
void Put16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}

void Put32(std::string* out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

std::string MakeArchive(const std::string& prefix, const Entries& entries) {
  std::string out = prefix;
  std::string central;
  for (const auto& [name, data] : entries) {
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Taken before the local header is appended and with the prefix counted in: behind a prefix of
    // 256 bytes the first entry's offset is 256, not 0.
    uint32_t offset = static_cast<uint32_t>(out.size());
    Put32(&out, 0x04034b50);
    Put16(&out, 10);  // version needed
    Put16(&out, 0);   // flags
    Put16(&out, 0);   // stored
    Put16(&out, 0);   // time
    Put16(&out, 0x21);  // date
    Put32(&out, crc);
    Put32(&out, static_cast<uint32_t>(data.size()));
    Put32(&out, static_cast<uint32_t>(data.size()));
    Put16(&out, static_cast<uint32_t>(name.size()));
    Put16(&out, 0);
    out += name;
    out += data;

    Put32(&central, 0x02014b50);
    Put16(&central, 20);  // version made by
    Put16(&central, 10);
    Put16(&central, 0);
    Put16(&central, 0);
    Put16(&central, 0);
    Put16(&central, 0x21);
    Put32(&central, crc);
    Put32(&central, static_cast<uint32_t>(data.size()));
    Put32(&central, static_cast<uint32_t>(data.size()));
    Put16(&central, static_cast<uint32_t>(name.size()));
    Put16(&central, 0);  // extra
    Put16(&central, 0);  // comment
    Put16(&central, 0);  // disk
    Put16(&central, 0);  // internal attributes
    Put32(&central, 0);  // external attributes
    Put32(&central, offset);
    central += name;
  }
  // Read before the directory is appended, because the end record must say where the directory
  // begins.
  uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(&out, 0x06054b50);
  Put16(&out, 0);
  Put16(&out, 0);
  Put16(&out, static_cast<uint32_t>(entries.size()));
  Put16(&out, static_cast<uint32_t>(entries.size()));
  Put32(&out, static_cast<uint32_t>(central.size()));
  Put32(&out, central_offset);
  Put16(&out, 0);
  return out;
}

std::string ElfPrefix() {
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7F
  // escape.
  std::string prefix("\x7F" "ELF\x02\x01\x01", 7);
  prefix.resize(256, '\0');
  return prefix;
}

std::string WriteTempFile(const std::string& name, const std::string& contents) {
  static std::string dir = [] {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/launcher_test.XXXXXX";
    // mkdtemp replaces the X's in place, so templ holds the real directory name from here on.
    CHECK(mkdtemp(templ.data()) != nullptr);
    // Removed at exit by the process that made it, not by forked children that exit too.
    static const pid_t owner = getpid();
    // Static, since the function given to atexit can capture nothing. It is constructed before the
    // handler is registered, so it is destroyed only after the handler has run.
    static std::string made;
    made = templ;
    atexit([] {
      if (getpid() == owner && system(("rm -rf '" + made + "'").c_str()) != 0) {
        fprintf(stderr, "could not remove %s\n", made.c_str());
      }
    });
    return templ;
  }();
  std::string path = dir + "/" + name;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  CHECK(file.good());
  return path;
}

}  // namespace testing_zip
}  // namespace zuraradi_java_launcher
