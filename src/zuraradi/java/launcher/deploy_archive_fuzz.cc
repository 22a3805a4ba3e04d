// Fuzz target: the deploy-archive and manifest reader.
//
// The input is written to a file of its own and asked everything the launcher asks of an archive:
// whether it is an executable deploy archive, its manifest headers, its entries. The input is also
// read directly as manifest text, whose header names must come out lower-cased.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/log/check.h"
#include "zuraradi/java/launcher/jar_handler.h"
#include "zuraradi/java/launcher/zip_entry_reader.h"

namespace {

namespace launcher = zuraradi_java_launcher::internal;

// An archive file of the process's own, rewritten for every input.
const std::string& DeployArchiveFuzzPath() {
  static const std::string* path = [] {
    char name[] = "/tmp/deploy_archive_fuzz_XXXXXX";
    const int fd = mkstemp(name);
    CHECK(fd >= 0);
    close(fd);
    auto* result = new std::string(name);
    std::atexit([] { unlink(DeployArchiveFuzzPath().c_str()); });
    return result;
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = DeployArchiveFuzzPath();
  FILE* file = std::fopen(path.c_str(), "wb");
  CHECK(file != nullptr);
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  launcher::JarHandler::HasBytesAfterElfImage(path);
  {
    launcher::JarHandler handler(path);
    handler.IsExecutableJar();
    handler.ManifestValueFor("main-class");
    handler.ManifestValueFor("build-vplatform");
  }
  if (std::unique_ptr<launcher::ZipEntryReader> archive = launcher::ZipEntryReader::Open(path)) {
    std::string contents;
    archive->Read("META-INF/MANIFEST.MF", &contents);
    char start[4];
    archive->ReadFileStart(start, sizeof(start));
  }

  const std::string text(reinterpret_cast<const char*>(data), size);
  launcher::ZipLines lines(&text);
  launcher::ManifestHeaders headers(&lines);
  std::string name, value;
  while (headers.Read(&name, &value)) {
    for (const char c : name) CHECK(c < 'A' || c > 'Z') << name;
  }
  return 0;
}
