#include "vurevured/java/agent/elf_memory_map.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/proc_maps.h"
#include "core/log/check.h"
#include "core/strings/match.h"

namespace vurevured_java_agent {

namespace {

// Read before main: the vDSO's and the executable's program headers, which name the two images
// the loader reports without a usable name.
const uintptr_t vdso_base_ = getauxval(AT_SYSINFO_EHDR);
const void* const vdso_phdr_ =
    vdso_base_ != 0
        ? reinterpret_cast<const void*>(
              vdso_base_ + reinterpret_cast<const ElfW(Ehdr)*>(vdso_base_)->e_phoff)
        : nullptr;
const void* const exe_phdr_ = reinterpret_cast<const void*>(getauxval(AT_PHDR));

// The loader's record up to and including its thread-local-storage data.
constexpr size_t kMinPhdrInfoSize = 64;

constexpr char kDeletedSuffix[] = " (deleted)";

// The path to read the file mapped at `address` from. The loader's name may no longer lead to
// that file: a library replaced by a rename or removed after loading leaves the old file mapped
// and the name leading to the new one or to none. Its symbols and lines are then read through the
// mapping itself (/proc/self/map_files, which needs privilege), and never from what the name
// leads to now: a path ending in " (deleted)" gives a reader of nothing.
std::string MappedFilePath(const std::string& name, uint64_t address) {
  if (name.empty() || name[0] == '[' || name == "/proc/self/exe") return name;
  ProcMapsIterator maps(0);
  uint64_t start, end, offset;
  char* flags;
  char* filename;
  int64_t inode;
  dev_t dev;
  while (maps.NextExt(&start, &end, &flags, &offset, &inode, &filename, &dev)) {
    if (address < start || address >= end) continue;
    if (inode == 0) return name;
    struct stat st;
    if (!core::EndsWith(filename, kDeletedSuffix) && stat(filename, &st) == 0 &&
        st.st_ino == static_cast<ino_t>(inode) && st.st_dev == dev) {
      return filename;
    }
    char mapping[64];
    snprintf(mapping, sizeof(mapping), "/proc/self/map_files/%lx-%lx",
             static_cast<unsigned long>(start), static_cast<unsigned long>(end));
    const int fd = open(mapping, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return name + kDeletedSuffix;
    close(fd);
    return mapping;
  }
  return name;
}

}  // namespace

LoadedElf::LoadedElf(const dl_phdr_info& info, const char* image_name)
    : load_bias(info.dlpi_addr),
      start(0),
      end(0),
      name(image_name),
      phdrs(info.dlpi_phdr),
      phnum(info.dlpi_phnum) {
  uint64_t low = UINT64_MAX;
  uint64_t high = 0;
  for (uint16_t i = 0; i < phnum; ++i) {
    if (phdrs[i].p_type != PT_LOAD) continue;
    low = std::min<uint64_t>(low, phdrs[i].p_vaddr);
    high = std::max<uint64_t>(high, phdrs[i].p_vaddr + phdrs[i].p_memsz);
  }
  if (low == UINT64_MAX) low = 0;
  start = load_bias + low;
  end = load_bias + high;
}

util::ElfReader* LoadedElf::CreateElfReader() {
  CHECK(elf_reader_ == nullptr);
  elf_reader_ = std::make_unique<util::ElfReader>(MappedFilePath(name, start), 0, false);
  return elf_reader_.get();
}

bool compare_loaded_elfs(const std::unique_ptr<LoadedElf>& a, const std::unique_ptr<LoadedElf>& b) {
  return a->start < b->start;
}

ElfMemoryMap::ElfMemoryMap() {
  const int rc = dl_iterate_phdr(&ElfMemoryMap::AddLoadedElf, this);
  CHECK(rc == 0);
  std::sort(loaded_elfs.begin(), loaded_elfs.end(), compare_loaded_elfs);
}

int ElfMemoryMap::AddLoadedElf(dl_phdr_info* info, size_t size, void* data) {
  if (size < kMinPhdrInfoSize) return 1;
  auto* map = static_cast<ElfMemoryMap*>(data);
  const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (info->dlpi_phdr == vdso_phdr_) {
    name = "[vdso]";
  } else if (name[0] == '\0') {
    if (info->dlpi_phdr != exe_phdr_) return 0;
    name = "/proc/self/exe";
  }
  map->loaded_elfs.push_back(std::make_unique<LoadedElf>(*info, name));
  return 0;
}

LoadedElf* ElfMemoryMap::Locate(uint64_t address) {
  auto it = std::upper_bound(loaded_elfs.begin(), loaded_elfs.end(), address,
                             [](uint64_t a, const std::unique_ptr<LoadedElf>& e) {
                               return a < e->start;
                             });
  if (it == loaded_elfs.begin()) return nullptr;
  LoadedElf* elf = std::prev(it)->get();
  return address >= elf->start && address < elf->end ? elf : nullptr;
}

const LoadedElf* ElfMemoryMap::Locate(uint64_t address) const {
  return const_cast<ElfMemoryMap*>(this)->Locate(address);
}

}  // namespace vurevured_java_agent
