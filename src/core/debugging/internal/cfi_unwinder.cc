#include "core/debugging/internal/cfi_unwinder.h"

#include <elf.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "core/debugging/internal/address_is_readable.h"
#include "core/debugging/internal/maps_reader.h"
#include "core/debugging/internal/symbolize.h"

namespace core {
namespace debugging_internal {
namespace {

// DWARF register numbers of x86-64.
constexpr int kRbp = 6;
constexpr int kRsp = 7;
constexpr int kReturnAddress = 16;
// Nesting of remembered rows.
constexpr int kMaxRememberedRows = 8;
// Instructions of one CIE and FDE together; more means a corrupt table.
constexpr int kMaxInstructions = 4096;

// Pointer encodings.
constexpr uint8_t kPeOmit = 0xff;
constexpr uint8_t kPeAbsptr = 0x00;
constexpr uint8_t kPeUleb128 = 0x01;
constexpr uint8_t kPeUdata2 = 0x02;
constexpr uint8_t kPeUdata4 = 0x03;
constexpr uint8_t kPeUdata8 = 0x04;
constexpr uint8_t kPeSleb128 = 0x09;
constexpr uint8_t kPeSdata2 = 0x0a;
constexpr uint8_t kPeSdata4 = 0x0b;
constexpr uint8_t kPeSdata8 = 0x0c;
constexpr uint8_t kPePcrel = 0x10;
constexpr uint8_t kPeDatarel = 0x30;
// The search table's encoding as the linker writes it: 4-byte signed, from the table's start.
constexpr uint8_t kTableEncoding = kPeDatarel | kPeSdata4;

bool Readable(uintptr_t begin, uintptr_t end) {
  return begin < end && AddressIsReadable(reinterpret_cast<const void*>(begin)) &&
         AddressIsReadable(reinterpret_cast<const void*>(end - 1));
}

bool ReadWord(uintptr_t address, uintptr_t* out) {
  if (address % sizeof(uintptr_t) != 0 ||
      !AddressIsReadable(reinterpret_cast<const void*>(address))) {
    return false;
  }
  memcpy(out, reinterpret_cast<const void*>(address), sizeof *out);
  return true;
}

// Reads within [pos, end) of memory already probed.
class Reader {
 public:
  Reader(uintptr_t pos, uintptr_t end) : pos_(pos), end_(end) {}

  uintptr_t pos() const { return pos_; }
  bool ok() const { return ok_; }
  bool AtEnd() const { return pos_ >= end_; }
  void Seek(uintptr_t pos) {
    if (pos > end_) ok_ = false;
    pos_ = pos;
  }

  template <typename T>
  T Fixed() {
    T value{};
    if (!ok_ || end_ - pos_ < sizeof(T)) {
      ok_ = false;
      return value;
    }
    memcpy(&value, reinterpret_cast<const void*>(pos_), sizeof(T));
    pos_ += sizeof(T);
    return value;
  }

  uint64_t Uleb() {
    uint64_t value = 0;
    for (int shift = 0; ok_; shift += 7) {
      const uint8_t byte = Fixed<uint8_t>();
      if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    return value;
  }

  int64_t Sleb() {
    uint64_t value = 0;
    int shift = 0;
    uint8_t byte = 0;
    do {
      byte = Fixed<uint8_t>();
      if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      shift += 7;
    } while (ok_ && (byte & 0x80) != 0);
    if (shift < 64 && (byte & 0x40) != 0) value |= ~uint64_t{0} << shift;
    return static_cast<int64_t>(value);
  }

  // A pointer in `encoding`; `data_base` is what data-relative values count from. Indirect and
  // other applications fail.
  uintptr_t Encoded(uint8_t encoding, uintptr_t data_base) {
    const uintptr_t field = pos_;
    uintptr_t value = 0;
    switch (encoding & 0x0f) {
      case kPeAbsptr:
        value = Fixed<uint64_t>();
        break;
      case kPeUleb128:
        value = Uleb();
        break;
      case kPeUdata2:
        value = Fixed<uint16_t>();
        break;
      case kPeUdata4:
        value = Fixed<uint32_t>();
        break;
      case kPeUdata8:
        value = Fixed<uint64_t>();
        break;
      case kPeSleb128:
        value = static_cast<uintptr_t>(Sleb());
        break;
      case kPeSdata2:
        value = static_cast<uintptr_t>(static_cast<int64_t>(Fixed<int16_t>()));
        break;
      case kPeSdata4:
        value = static_cast<uintptr_t>(static_cast<int64_t>(Fixed<int32_t>()));
        break;
      case kPeSdata8:
        value = static_cast<uintptr_t>(Fixed<int64_t>());
        break;
      default:
        ok_ = false;
        return 0;
    }
    switch (encoding & 0xf0) {
      case 0:
        return value;
      case kPePcrel:
        return value + field;
      case kPeDatarel:
        return value + data_base;
      default:
        ok_ = false;
        return 0;
    }
  }

 private:
  uintptr_t pos_;
  uintptr_t end_;
  bool ok_ = true;
};

// Room for the name of a file whose headers are looked for in the maps; longer names are not.
constexpr size_t kMaxHeaderFileNameBytes = 256;

// The loaded file that holds an address: its mapping and whether its name matched.
struct Object {
  uintptr_t pc = 0;
  const char* file_part = nullptr;
  bool found = false;
  bool matches = false;
  uintptr_t start = 0;
  uintptr_t end = 0;
  uint64_t offset = 0;
  char name[kMaxHeaderFileNameBytes] = {};  // empty when it did not fit
};

bool FindMapping(const char* filename, const void* start, const void* end, uint64_t offset,
                 void* arg) {
  auto* object = static_cast<Object*>(arg);
  const auto begin = reinterpret_cast<uintptr_t>(start);
  if (object->pc < begin || object->pc >= reinterpret_cast<uintptr_t>(end)) return true;
  object->found = true;
  object->matches = strstr(filename, object->file_part) != nullptr;
  object->start = begin;
  object->end = reinterpret_cast<uintptr_t>(end);
  object->offset = offset;
  const size_t length = strlen(filename);
  if (length < sizeof object->name) memcpy(object->name, filename, length + 1);
  return false;
}

// The start of the last mapping of the first page of `object`'s file below its own mapping, where
// its ELF headers are; 0 when there is none.
uintptr_t HeadersMapping(const Object& object, char* buf, size_t buf_size) {
  if (object.name[0] == '\0') return 0;
  MapsReader maps(buf, buf_size);
  uintptr_t headers = 0;
  const char* line = nullptr;
  size_t length = 0;
  bool cut = false;
  while (maps.NextLine(&line, &length, &cut)) {
    MapsEntry entry;
    if (cut || !ParseMapsLine(line, length, &entry)) continue;
    if (entry.start >= object.start) break;
    if (entry.offset == 0 && entry.name_length == strlen(object.name) &&
        memcmp(entry.name, object.name, entry.name_length) == 0) {
      headers = entry.start;
    }
  }
  return headers;
}

// The address of the `.eh_frame_hdr` of the object mapped at `start` from file `offset`, read
// from the ELF headers at `image`, which must be the object's: its first segment, which maps the
// headers, lies there where the mapping at `start` puts the segment it maps.
bool FindEhFrameHdr(uintptr_t image, uintptr_t start, uint64_t offset, uintptr_t* hdr) {
  const auto page = static_cast<uint64_t>(getpagesize());
  Elf64_Ehdr ehdr;
  if (!Readable(image, image + sizeof ehdr)) return false;
  memcpy(&ehdr, reinterpret_cast<const void*>(image), sizeof ehdr);
  if (memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 || ehdr.e_ident[EI_CLASS] != ELFCLASS64 ||
      ehdr.e_phentsize != sizeof(Elf64_Phdr)) {
    return false;
  }
  const uintptr_t phdrs = image + ehdr.e_phoff;
  if (!Readable(phdrs, phdrs + ehdr.e_phnum * sizeof(Elf64_Phdr))) return false;
  bool have_bias = false;
  uintptr_t bias = 0;
  bool have_first = false;
  uint64_t first_vaddr = 0;  // of the segment that maps the headers
  uint64_t hdr_vaddr = 0;
  bool have_hdr = false;
  for (int i = 0; i < ehdr.e_phnum; ++i) {
    Elf64_Phdr phdr;
    memcpy(&phdr, reinterpret_cast<const void*>(phdrs + i * sizeof phdr), sizeof phdr);
    if (phdr.p_type == PT_LOAD && phdr.p_offset == 0 && !have_first) {
      first_vaddr = phdr.p_vaddr & ~(page - 1);
      have_first = true;
    }
    if (phdr.p_type == PT_LOAD && (phdr.p_offset & ~(page - 1)) == offset) {
      bias = start - (phdr.p_vaddr & ~(page - 1));
      have_bias = true;
    } else if (phdr.p_type == PT_GNU_EH_FRAME) {
      hdr_vaddr = phdr.p_vaddr;
      have_hdr = true;
    }
  }
  if (!have_bias || !have_hdr || !have_first || bias + first_vaddr != image) return false;
  *hdr = bias + hdr_vaddr;
  return true;
}

// The FDE whose range holds `target`, from the binary search table of the `.eh_frame_hdr` at
// `hdr`.
bool FindFde(uintptr_t hdr, uintptr_t target, uintptr_t* fde) {
  if (!Readable(hdr, hdr + 4)) return false;
  Reader header(hdr, hdr + 4 + 2 * sizeof(uint64_t));
  const auto version = header.Fixed<uint8_t>();
  const auto frame_encoding = header.Fixed<uint8_t>();
  const auto count_encoding = header.Fixed<uint8_t>();
  const auto table_encoding = header.Fixed<uint8_t>();
  if (version != 1 || table_encoding != kTableEncoding || count_encoding == kPeOmit) return false;
  if (!Readable(header.pos(), header.pos() + 2 * sizeof(uint64_t))) return false;
  header.Encoded(frame_encoding, hdr);
  const uintptr_t count = header.Encoded(count_encoding, hdr);
  if (!header.ok() || count == 0 || count > (uintptr_t{1} << 28)) return false;
  const uintptr_t table = header.pos();
  if (!Readable(table, table + count * 8)) return false;
  auto initial = [&](uintptr_t i) {
    int32_t value;
    memcpy(&value, reinterpret_cast<const void*>(table + i * 8), sizeof value);
    return hdr + static_cast<intptr_t>(value);
  };
  if (target < initial(0)) return false;
  uintptr_t low = 0;
  uintptr_t high = count;  // the answer lies in [low, high)
  while (high - low > 1) {
    const uintptr_t mid = low + (high - low) / 2;
    if (initial(mid) <= target) {
      low = mid;
    } else {
      high = mid;
    }
  }
  int32_t offset;
  memcpy(&offset, reinterpret_cast<const void*>(table + low * 8 + 4), sizeof offset);
  *fde = hdr + static_cast<intptr_t>(offset);
  return true;
}

// How a register is recovered.
struct Rule {
  enum Kind : uint8_t { kSame, kUndefined, kOffset, kUnsupported } kind = kSame;
  int64_t offset = 0;
};

// A row of the table, with the rules of the two registers a step recovers (the others' are
// parsed and dropped): small, since remembered rows live on a signal handler's stack.
struct Row {
  int cfa_register = kRsp;
  int64_t cfa_offset = 0;
  bool cfa_expression = false;
  Rule bp;
  Rule ra;

  Rule* RuleOf(uint64_t reg) { return reg == kRbp ? &bp : reg == kReturnAddress ? &ra : nullptr; }
  const Rule* RuleOf(uint64_t reg) const {
    return reg == kRbp ? &bp : reg == kReturnAddress ? &ra : nullptr;
  }
};

// A CIE's fields the FDE's instructions need.
struct Cie {
  uint64_t code_align = 1;
  int64_t data_align = 1;
  uint64_t return_register = kReturnAddress;
  uint8_t pointer_encoding = kPeAbsptr;
  bool augmented = false;  // 'z': the FDE has augmentation data
  uintptr_t instructions = 0;
  uintptr_t end = 0;
};

// A length-prefixed entry of `.eh_frame` at `at`: the entry's content is [*body, *end).
bool EntryBounds(uintptr_t at, uintptr_t* body, uintptr_t* end) {
  if (!Readable(at, at + 4)) return false;
  uint32_t length;
  memcpy(&length, reinterpret_cast<const void*>(at), sizeof length);
  if (length == 0 || length == 0xffffffffu) return false;  // a terminator; 64-bit entries
  *body = at + 4;
  *end = *body + length;
  return Readable(*body, *end);
}

bool ParseCie(uintptr_t at, Cie* cie) {
  uintptr_t body = 0;
  if (!EntryBounds(at, &body, &cie->end)) return false;
  Reader r(body, cie->end);
  if (r.Fixed<uint32_t>() != 0) return false;  // not a CIE
  const auto version = r.Fixed<uint8_t>();
  if (version != 1 && version != 3) return false;
  char augmentation[8];
  size_t length = 0;
  for (char c; r.ok() && (c = static_cast<char>(r.Fixed<uint8_t>())) != '\0';) {
    if (length + 1 >= sizeof augmentation) return false;
    augmentation[length++] = c;
  }
  augmentation[length] = '\0';
  cie->code_align = r.Uleb();
  cie->data_align = r.Sleb();
  cie->return_register = version == 1 ? r.Fixed<uint8_t>() : r.Uleb();
  if (augmentation[0] == 'z') {
    cie->augmented = true;
    const uint64_t data_length = r.Uleb();
    const uintptr_t data_end = r.pos() + data_length;
    for (size_t i = 1; i < length && r.ok(); ++i) {
      if (augmentation[i] == 'R') {
        cie->pointer_encoding = r.Fixed<uint8_t>();
      } else if (augmentation[i] == 'P') {
        const auto encoding = r.Fixed<uint8_t>();
        r.Encoded(encoding & 0x7f, 0);  // the personality routine: skipped
      } else if (augmentation[i] == 'L') {
        r.Fixed<uint8_t>();
      } else {
        break;  // 'S' and the rest carry no data before the instructions
      }
    }
    r.Seek(data_end);
  } else if (length != 0) {
    return false;
  }
  cie->instructions = r.pos();
  return r.ok() && cie->return_register == kReturnAddress;
}

// Runs the instructions in [begin, end) up to the row that holds `target`; `initial` is the row
// restore instructions return to. False on an instruction this unwinder does not know.
bool Execute(uintptr_t begin, uintptr_t end, const Cie& cie, uintptr_t target, uintptr_t* loc,
             const Row& initial, Row* row) {
  Row remembered[kMaxRememberedRows];
  int depth = 0;
  Reader r(begin, end);
  auto set_rule = [&](uint64_t reg, Rule::Kind kind, int64_t offset) {
    if (Rule* rule = row->RuleOf(reg)) *rule = Rule{kind, offset};
  };
  auto restore = [&](uint64_t reg) {
    if (Rule* rule = row->RuleOf(reg)) *rule = *initial.RuleOf(reg);
  };
  auto advance = [&](uint64_t delta) {
    const uintptr_t next = *loc + delta * cie.code_align;
    if (next > target) return false;
    *loc = next;
    return true;
  };
  for (int n = 0; !r.AtEnd() && r.ok(); ++n) {
    if (n >= kMaxInstructions) return false;
    const auto op = r.Fixed<uint8_t>();
    const uint8_t operand = op & 0x3f;
    switch (op & 0xc0) {
      case 0x40:  // advance_loc
        if (!advance(operand)) return true;
        continue;
      case 0x80:  // offset
        set_rule(operand, Rule::kOffset, static_cast<int64_t>(r.Uleb()) * cie.data_align);
        continue;
      case 0xc0:  // restore
        restore(operand);
        continue;
      default:
        break;
    }
    switch (op) {
      case 0x00:  // nop
        break;
      case 0x01: {  // set_loc
        const uintptr_t next = r.Encoded(cie.pointer_encoding, 0);
        if (next > target) return true;
        *loc = next;
        break;
      }
      case 0x02:  // advance_loc1
        if (!advance(r.Fixed<uint8_t>())) return true;
        break;
      case 0x03:  // advance_loc2
        if (!advance(r.Fixed<uint16_t>())) return true;
        break;
      case 0x04:  // advance_loc4
        if (!advance(r.Fixed<uint32_t>())) return true;
        break;
      case 0x05: {  // offset_extended
        const uint64_t reg = r.Uleb();
        set_rule(reg, Rule::kOffset, static_cast<int64_t>(r.Uleb()) * cie.data_align);
        break;
      }
      case 0x06:  // restore_extended
        restore(r.Uleb());
        break;
      case 0x07:  // undefined
        set_rule(r.Uleb(), Rule::kUndefined, 0);
        break;
      case 0x08:  // same_value
        set_rule(r.Uleb(), Rule::kSame, 0);
        break;
      case 0x09: {  // register
        const uint64_t reg = r.Uleb();
        r.Uleb();
        set_rule(reg, Rule::kUnsupported, 0);
        break;
      }
      case 0x0a:  // remember_state
        if (depth >= kMaxRememberedRows) return false;
        remembered[depth++] = *row;
        break;
      case 0x0b:  // restore_state
        if (depth == 0) return false;
        *row = remembered[--depth];
        break;
      case 0x0c:  // def_cfa
        row->cfa_register = static_cast<int>(r.Uleb());
        row->cfa_offset = static_cast<int64_t>(r.Uleb());
        row->cfa_expression = false;
        break;
      case 0x0d:  // def_cfa_register
        row->cfa_register = static_cast<int>(r.Uleb());
        row->cfa_expression = false;
        break;
      case 0x0e:  // def_cfa_offset
        row->cfa_offset = static_cast<int64_t>(r.Uleb());
        break;
      case 0x0f: {  // def_cfa_expression
        const uint64_t length = r.Uleb();
        r.Seek(r.pos() + length);
        row->cfa_expression = true;
        break;
      }
      case 0x10:    // expression
      case 0x16: {  // val_expression
        const uint64_t reg = r.Uleb();
        const uint64_t length = r.Uleb();
        r.Seek(r.pos() + length);
        set_rule(reg, Rule::kUnsupported, 0);
        break;
      }
      case 0x11: {  // offset_extended_sf
        const uint64_t reg = r.Uleb();
        set_rule(reg, Rule::kOffset, r.Sleb() * cie.data_align);
        break;
      }
      case 0x12:  // def_cfa_sf
        row->cfa_register = static_cast<int>(r.Uleb());
        row->cfa_offset = r.Sleb() * cie.data_align;
        row->cfa_expression = false;
        break;
      case 0x13:  // def_cfa_offset_sf
        row->cfa_offset = r.Sleb() * cie.data_align;
        break;
      case 0x14:  // val_offset
      case 0x15: {  // val_offset_sf
        const uint64_t reg = r.Uleb();
        if (op == 0x14) {
          r.Uleb();
        } else {
          r.Sleb();
        }
        set_rule(reg, Rule::kUnsupported, 0);
        break;
      }
      case 0x2e:  // GNU_args_size
        r.Uleb();
        break;
      case 0x2f: {  // GNU_negative_offset_extended
        const uint64_t reg = r.Uleb();
        set_rule(reg, Rule::kOffset, -static_cast<int64_t>(r.Uleb()) * cie.data_align);
        break;
      }
      default:
        return false;
    }
  }
  return r.ok();
}

// One frame up from `regs` by the FDE at `fde`, for code at `target`.
bool Step(uintptr_t fde, uintptr_t target, CfiRegisters* regs) {
  uintptr_t body = 0;
  uintptr_t end = 0;
  if (!EntryBounds(fde, &body, &end)) return false;
  Reader r(body, end);
  const auto cie_pointer = r.Fixed<uint32_t>();
  if (!r.ok() || cie_pointer == 0 || cie_pointer > body) return false;
  Cie cie;
  if (!ParseCie(body - cie_pointer, &cie)) return false;
  const uintptr_t pc_begin = r.Encoded(cie.pointer_encoding, 0);
  const uintptr_t pc_range = r.Encoded(cie.pointer_encoding & 0x0f, 0);
  if (!r.ok() || target < pc_begin || target - pc_begin >= pc_range) return false;
  if (cie.augmented) r.Seek(r.pos() + r.Uleb());
  if (!r.ok()) return false;

  Row row;
  uintptr_t loc = pc_begin;
  if (!Execute(cie.instructions, cie.end, cie, ~uintptr_t{0}, &loc, row, &row)) return false;
  const Row initial = row;
  loc = pc_begin;
  if (!Execute(r.pos(), end, cie, target, &loc, initial, &row)) return false;

  if (row.cfa_expression || (row.cfa_register != kRsp && row.cfa_register != kRbp)) return false;
  const uintptr_t cfa =
      (row.cfa_register == kRsp ? regs->sp : regs->bp) + static_cast<uintptr_t>(row.cfa_offset);
  const Rule& ra = row.ra;
  const Rule& bp = row.bp;
  if (ra.kind != Rule::kOffset || bp.kind == Rule::kUnsupported) return false;
  uintptr_t return_address = 0;
  if (!ReadWord(cfa + static_cast<uintptr_t>(ra.offset), &return_address)) return false;
  uintptr_t frame = regs->bp;
  if (bp.kind == Rule::kOffset && !ReadWord(cfa + static_cast<uintptr_t>(bp.offset), &frame)) {
    return false;
  }
  // The caller's stack pointer is the frame address; its stack lies higher.
  if (cfa <= regs->sp || return_address == 0) return false;
  regs->pc = return_address;
  regs->sp = cfa;
  regs->bp = frame;
  return true;
}

// The kernel's signal trampoline, where a handler returns: `mov $15, %rax; syscall`
// (rt_sigreturn).
constexpr uint8_t kSigreturnCode[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};

bool IsSignalTrampoline(uintptr_t pc) {
  if (!Readable(pc, pc + sizeof kSigreturnCode)) return false;
  return memcmp(reinterpret_cast<const void*>(pc), kSigreturnCode, sizeof kSigreturnCode) == 0;
}

// At the trampoline the stack pointer is at the context the kernel saved below the handler's
// return address; `regs` become the interrupted instruction's.
bool FromSignalFrame(CfiRegisters* regs) {
  const uintptr_t gregs = regs->sp + offsetof(ucontext_t, uc_mcontext.gregs);
  uintptr_t pc = 0;
  uintptr_t sp = 0;
  uintptr_t bp = 0;
  if (!ReadWord(gregs + REG_RIP * sizeof(greg_t), &pc) ||
      !ReadWord(gregs + REG_RSP * sizeof(greg_t), &sp) ||
      !ReadWord(gregs + REG_RBP * sizeof(greg_t), &bp) || pc == 0) {
    return false;
  }
  regs->pc = pc;
  regs->sp = sp;
  regs->bp = bp;
  return true;
}

}  // namespace

int UnwindByCallFrameInfo(CfiRegisters* regs, const char* file_part, void** pcs, int max,
                          int* sizes, CfiFileCache* cache) {
  char maps_buf[kMapsLineBufferBytes];
  int n = 0;
  regs->interrupted = true;
  while (n < max) {
    if (!regs->interrupted && IsSignalTrampoline(regs->pc)) {
      if (!FromSignalFrame(regs)) break;
      if (sizes != nullptr) sizes[n] = 0;
      pcs[n++] = reinterpret_cast<void*>(regs->pc);
      regs->interrupted = true;
      continue;
    }
    // A return address is looked up one byte before it, inside the call.
    const uintptr_t target = regs->interrupted ? regs->pc : regs->pc - 1;
    uintptr_t hdr = 0;
    uintptr_t fde = 0;
    const uintptr_t sp = regs->sp;
    bool headers_found = false;
    if (cache != nullptr && cache->hdr != 0) {
      headers_found = target >= cache->start && target < cache->end;
      hdr = cache->hdr;
    } else {
      Object object;
      object.pc = target;
      object.file_part = file_part;
      ReadAddrMap(FindMapping, &object, maps_buf, sizeof maps_buf);
      // The headers lie as far below the mapping as its file offset, unless the linker placed its
      // segment at another distance from the first one in memory than in the file: then they are
      // looked for in the maps.
      headers_found =
          object.found && object.matches && object.offset <= object.start &&
          (FindEhFrameHdr(object.start - object.offset, object.start, object.offset, &hdr) ||
           FindEhFrameHdr(HeadersMapping(object, maps_buf, sizeof maps_buf), object.start,
                          object.offset, &hdr));
      if (headers_found && cache != nullptr) {
        cache->start = object.start;
        cache->end = object.end;
        cache->hdr = hdr;
      }
    }
    if (!headers_found ||
        !FindFde(hdr, target, &fde) || !Step(fde, target, regs)) {
      break;
    }
    // The frame just left, the previous entry's, lies from the old stack pointer up to its frame
    // address.
    if (sizes != nullptr && n > 0) sizes[n - 1] = static_cast<int>(regs->sp - sp);
    if (sizes != nullptr) sizes[n] = 0;
    pcs[n++] = reinterpret_cast<void*>(regs->pc);
    regs->interrupted = false;
  }
  return n;
}

}  // namespace debugging_internal
}  // namespace core
