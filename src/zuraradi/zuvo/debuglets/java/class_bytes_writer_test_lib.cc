/*
 * Assembles a class file in memory as strings of big-endian bytes. Pool entries are appended to
 * one string and addressed by a running index, and an entry that refers to others adds those
 * first. Methods are encoded when they are added, which also grows the pool, and are kept apart
 * until Build joins header, pool, field and methods. Equal texts are not shared: each request adds
 * a new entry.
 */
#include "zuraradi/zuvo/debuglets/java/class_bytes_writer.h"

namespace zuraradi::zuvo::testing {

namespace {

constexpr char kUtf8Tag = 1;
constexpr char kIntegerTag = 3;
constexpr char kLongTag = 5;
constexpr char kClassTag = 7;
constexpr char kStringTag = 8;
constexpr char kFieldrefTag = 9;
constexpr char kMethodrefTag = 10;
constexpr char kNameAndTypeTag = 12;
// The public flag 0x01 together with the super flag 0x20.
constexpr int kPublicSuperFlags = 0x21;

std::string Tagged(char tag, const std::string& body) { return std::string(1, tag) + body; }

}  // namespace

// Only the low 16 bits are kept: 0x1234 gives the bytes 12 34, and 70000 (0x11170) gives 11 70.
std::string ClassFileU2(int value) {
  return {static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
}

// Keeps the low 32 bits, so negative values come out in two's complement: -2 gives FF FF FF FE.
std::string ClassFileU4(int64_t value) {
  return ClassFileU2(static_cast<int>(value >> 16)) + ClassFileU2(static_cast<int>(value));
}

std::string ClassFileCode(const std::vector<int>& values) {
  std::string text;
  for (int v : values) text += static_cast<char>(v & 0xff);
  return text;
}

// The length counts bytes, and the text is written as it stands, without conversion to the class
// file's modified UTF-8.
int ClassBytes::Utf8(const std::string& text) {
  return Add(Tagged(kUtf8Tag, ClassFileU2(static_cast<int>(text.size())) + text));
}

// The text is added while the argument is evaluated, so it precedes its user: in an empty pool the
// text gets index 1 and the class index 2, which is returned.
int ClassBytes::Class(const std::string& internal_name) {
  return Add(Tagged(kClassTag, ClassFileU2(Utf8(internal_name))));
}

int ClassBytes::String(const std::string& text) {
  return Add(Tagged(kStringTag, ClassFileU2(Utf8(text))));
}

int ClassBytes::Integer(int32_t value) { return Add(Tagged(kIntegerTag, ClassFileU4(value))); }

int ClassBytes::Long(int64_t value) {
  const int index = Add(Tagged(kLongTag, ClassFileU4(value >> 32) + ClassFileU4(value)));
  // If the long has index 1, the next entry gets index 3.
  ++count_;  // the entry after a long is unusable
  return index;
}

int ClassBytes::NameAndType(const std::string& name, const std::string& descriptor) {
  // Separate statements fix the pool order; within one expression the two additions could run in
  // either order.
  const int name_index = Utf8(name);
  const int descriptor_index = Utf8(descriptor);
  return Add(Tagged(kNameAndTypeTag, ClassFileU2(name_index) + ClassFileU2(descriptor_index)));
}

int ClassBytes::Fieldref(const std::string& owner, const std::string& name,
                         const std::string& descriptor) {
  // In an empty pool the owner takes indexes 1 and 2, the name 3, the descriptor 4, their pair 5
  // and the field reference 6.
  const int owner_index = Class(owner);
  const int name_and_type = NameAndType(name, descriptor);
  return Add(Tagged(kFieldrefTag, ClassFileU2(owner_index) + ClassFileU2(name_and_type)));
}

int ClassBytes::Methodref(const std::string& owner, const std::string& name,
                          const std::string& descriptor) {
  const int owner_index = Class(owner);
  const int name_and_type = NameAndType(name, descriptor);
  return Add(Tagged(kMethodrefTag, ClassFileU2(owner_index) + ClassFileU2(name_and_type)));
}

void ClassBytes::Method(int flags, const std::string& name, const std::string& descriptor,
                        const std::string& code, const std::vector<std::vector<int>>& handlers,
                        int max_stack, int max_locals) {
  std::string info = ClassFileU2(flags) + ClassFileU2(Utf8(name)) + ClassFileU2(Utf8(descriptor));
  if (code.empty()) {
    // A method without code still carries one attribute, which gives readers something other than
    // Code to step over.
    info += ClassFileU2(1) + ClassFileU2(Utf8("Signature")) + ClassFileU4(2) +
            ClassFileU2(Utf8(descriptor));
  } else {
    std::string body = ClassFileU2(max_stack) + ClassFileU2(max_locals) +
                       ClassFileU4(static_cast<int64_t>(code.size())) + code +
                       ClassFileU2(static_cast<int>(handlers.size()));
    for (const std::vector<int>& h : handlers) {
      // Each handler must hold at least four values; this is not checked.
      body += ClassFileU2(h[0]) + ClassFileU2(h[1]) + ClassFileU2(h[2]) + ClassFileU2(h[3]);
    }
    body += ClassFileU2(0);
    // The attribute length is taken from the finished body, so nothing may be added to the body
    // after this.
    info += ClassFileU2(1) + ClassFileU2(Utf8("Code")) +
            ClassFileU4(static_cast<int64_t>(body.size())) + body;
  }
  methods_.push_back(info);
}

std::string ClassBytes::Build(int major_version, const std::string& this_name) {
  // Must come before count_ and pool_ are read below, as it adds two entries. A second Build call
  // would add them again.
  const int this_class = Class(this_name);
  std::string out = "\xCA\xFE\xBA\xBE" + ClassFileU2(0) + ClassFileU2(major_version) +
                    ClassFileU2(count_) + pool_;
  // Flags, this class, no super class, no interfaces.
  out += ClassFileU2(kPublicSuperFlags) + ClassFileU2(this_class) + ClassFileU2(0) +
         ClassFileU2(0);
  // One field with one attribute, for readers to step over by length.
  out += ClassFileU2(1) + ClassFileU2(0) + ClassFileU2(1) + ClassFileU2(1) + ClassFileU2(1) +
         ClassFileU2(1) + ClassFileU4(3) + "abc";
  out += ClassFileU2(static_cast<int>(methods_.size()));
  for (const std::string& m : methods_) out += m;
  out += ClassFileU2(0);
  return out;
}

// Returns the index before counting up. Indexes start at 1, so count_ is one more than the last
// index used, which is the form the class file header needs.
int ClassBytes::Add(const std::string& entry) {
  pool_ += entry;
  return count_++;
}

}  // namespace zuraradi::zuvo::testing
