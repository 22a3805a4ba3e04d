// msgc: compiles one schema file to the canonical bytes of its descriptor message, and to C++.
//
//   msgc [-I DIR]... [--source_code_info] [--uninterpreted_options] [--descriptor_out=FILE]
//        [--cpp_out=DIR] SCHEMA
//
// At least one output is asked for. --cpp_out writes DIR/NAME.msg.h and DIR/NAME.msg.cc, NAME the
// schema's name without its extension (cpp_generator.h).
// SCHEMA is a name relative to the import directories (e.g. "net/msg/proto/empty.proto"). Errors
// go to standard error as "file:line:column: text"; the exit status is 1 after an error, 2 after a
// usage mistake.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "msg/compiler/compiler.h"
#include "msg/compiler/cpp_generator.h"

namespace {

bool WriteFile(const std::string& path, const std::string& bytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "msgc: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

int Usage() {
  std::fputs(
      "usage: msgc [-I DIR]... [--source_code_info] [--uninterpreted_options] "
      "[--descriptor_out=FILE] [--cpp_out=DIR] SCHEMA\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  msg::compiler::CompileOptions options;
  std::string out_path;
  std::string cpp_dir;
  std::string schema;
  std::vector<std::string> directories;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-I" && i + 1 < argc) {
      directories.emplace_back(argv[++i]);
    } else if (arg.substr(0, 2) == "-I" && arg.size() > 2) {
      directories.emplace_back(arg.substr(2));
    } else if (arg == "--source_code_info") {
      options.source_code_info = true;
    } else if (arg == "--uninterpreted_options") {
      options.interpret_options = false;
    } else if (arg.substr(0, 17) == "--descriptor_out=") {
      out_path = arg.substr(17);
    } else if (arg.substr(0, 10) == "--cpp_out=") {
      cpp_dir = arg.substr(10);
    } else if (!arg.empty() && arg[0] != '-' && schema.empty()) {
      schema = arg;
    } else {
      return Usage();
    }
  }
  if (schema.empty() || (out_path.empty() && cpp_dir.empty())) return Usage();
  if (directories.empty()) directories.emplace_back(".");
  msg::compiler::Compiler compiler(options);
  for (std::string& d : directories) compiler.AddImportDirectory(std::move(d));
  std::string bytes;
  if (!compiler.Compile(schema, &bytes)) {
    for (const std::string& e : compiler.errors()) std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  if (!out_path.empty() && !WriteFile(out_path, bytes)) return 1;
  if (!cpp_dir.empty()) {
    const msg::compiler::GeneratedFiles files =
        msg::compiler::GenerateCpp(*compiler.FindFile(schema), bytes, &compiler);
    std::error_code ignored;
    std::filesystem::create_directories(
        std::filesystem::path(cpp_dir + "/" + files.header_name).parent_path(), ignored);
    if (!WriteFile(cpp_dir + "/" + files.header_name, files.header) ||
        !WriteFile(cpp_dir + "/" + files.source_name, files.source)) {
      return 1;
    }
  }
  return 0;
}
