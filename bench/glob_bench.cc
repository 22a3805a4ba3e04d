// Glob matching over a directory of 100000 entries ("*") and a three-level tree of 10 x 10 x 1000
// files ("*/*/*"): file::MatchAndStat (breadth-first match with a stat of each path), the local
// factory's vector match and its generic match (with a stat of each path), each against glob(3)
// (followed by an lstat of each result where ours stats) and against a readdir loop with
// fnmatch(3) (likewise). The trees are made under /tmp and removed at the end.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/init_vornel.h"
#include "bench/harness.h"
#include "file/base/file_factory.h"
#include "file/base/helpers.h"
#include "file/localfile/local_file.h"

namespace {

void MakeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

// glob(3) of the pattern; with `stat`, an lstat of each result.
int64_t PeerGlob(const std::string& pattern, bool stat) {
  glob_t g;
  int64_t sum = 0;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    sum = static_cast<int64_t>(g.gl_pathc);
    if (stat) {
      struct stat st;
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        if (lstat(g.gl_pathv[i], &st) == 0) sum += st.st_size;
      }
    }
    globfree(&g);
  }
  return sum;
}

// A readdir walk matching `depth` levels of "*" below `dir` with fnmatch(3); with `stat`, an lstat
// of each match.
int64_t PeerReaddir(const std::string& dir, int depth, bool stat) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int64_t sum = 0;
  for (struct dirent* e; (e = readdir(d)) != nullptr;) {
    if (fnmatch("*", e->d_name, FNM_PERIOD) != 0) continue;
    const std::string path = dir + "/" + e->d_name;
    if (depth > 1) {
      if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) sum += PeerReaddir(path, depth - 1, stat);
      continue;
    }
    ++sum;
    struct stat st;
    if (stat && lstat(path.c_str(), &st) == 0) sum += st.st_size;
  }
  closedir(d);
  return sum;
}

void Run(const std::string& label, const std::string& root, int depth) {
  std::string pattern = root;
  for (int i = 0; i < depth; ++i) pattern += "/*";
  FileFactory* factory = nullptr;
  if (!FileFactory::Find(pattern, &factory, file::Defaults()).ok()) return;
  const bench::Options options{1, 5};
  auto match_and_stat = [&] {
    std::vector<std::pair<std::string, FileStat>> matches;
    (void)file::MatchAndStat(pattern, &matches, file::Defaults());
    int64_t sum = static_cast<int64_t>(matches.size());
    for (const auto& m : matches) sum += m.second.length;
    return sum;
  };
  auto vector_match = [&] {
    std::vector<std::string> matches;
    factory->Match(pattern.c_str(), &matches, file::MATCH_DEFAULT);
    return static_cast<int64_t>(matches.size());
  };
  auto generic_match = [&] {
    int64_t sum = 0;
    (void)factory->Match(
        pattern,
        FileFactory::StatusOrMatchCallback(
            [&](std::string_view, const core::StatusOr<tech::file::StatProto>& stat, bool*) {
              sum += 1 + (stat.ok() ? stat->length() : 0);
            }),
        file::Defaults());
    return sum;
  };
  auto glob_stat = [&] { return PeerGlob(pattern, true); };
  auto glob_only = [&] { return PeerGlob(pattern, false); };
  auto readdir_stat = [&] { return PeerReaddir(root, depth, true); };
  auto readdir_only = [&] { return PeerReaddir(root, depth, false); };
  bench::Compare("MatchAndStat " + label, "glob+lstat", 1, match_and_stat, glob_stat, options);
  bench::Compare("MatchAndStat " + label, "readdir+fnmatch+lstat", 1, match_and_stat,
                 readdir_stat, options);
  bench::Compare("vector Match " + label, "glob", 1, vector_match, glob_only, options);
  bench::Compare("vector Match " + label, "readdir+fnmatch", 1, vector_match, readdir_only,
                 options);
  bench::Compare("GenericMatch " + label, "glob+lstat", 1, generic_match, glob_stat, options);
  bench::Compare("GenericMatch " + label, "readdir+fnmatch+lstat", 1, generic_match,
                 readdir_stat, options);
}

}  // namespace

int main(int argc, char** argv) {
  InitVornel(argv[0], &argc, &argv, true);
  char templ[] = "/tmp/glob_bench.XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  const std::string base = templ;
  const std::string flat = base + "/flat";
  mkdir(flat.c_str(), 0755);
  char name[32];
  for (int i = 0; i < 100000; ++i) {
    snprintf(name, sizeof(name), "/f%06d", i);
    MakeFile(flat + name);
  }
  const std::string tree = base + "/tree";
  mkdir(tree.c_str(), 0755);
  for (int a = 0; a < 10; ++a) {
    const std::string da = tree + "/d" + std::to_string(a);
    mkdir(da.c_str(), 0755);
    for (int b = 0; b < 10; ++b) {
      const std::string db = da + "/e" + std::to_string(b);
      mkdir(db.c_str(), 0755);
      for (int c = 0; c < 1000; ++c) MakeFile(db + "/f" + std::to_string(c));
    }
  }
  Run("100000 entries", flat, 1);
  Run("10x10x1000 tree", tree, 3);
  return system(("rm -rf " + base).c_str()) == 0 ? 0 : 1;
}
