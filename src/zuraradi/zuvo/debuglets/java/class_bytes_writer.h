// ClassBytes: a class file written entry by entry, for tests that need bytecode no Java compiler
// emits (refused or malformed instructions, values out of their declared range). It writes a
// constant pool of exactly the entries asked for, in that order, this class, one field that
// readers step over by its length, and the methods; nothing is verified.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_BYTES_WRITER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_BYTES_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zuraradi::zuvo::testing {

// Big-endian unsigned 16- and 32-bit values as they appear in class files.
std::string ClassFileU2(int value);
std::string ClassFileU4(int64_t value);
// The bytes of `values`, each taken modulo 256.
std::string ClassFileCode(const std::vector<int>& values);

class ClassBytes {
 public:
  // Each adds one pool entry and returns its index.
  int Utf8(const std::string& text);
  int Class(const std::string& internal_name);
  int String(const std::string& text);
  int Integer(int32_t value);
  int Long(int64_t value);  // takes two indexes
  int NameAndType(const std::string& name, const std::string& descriptor);
  int Fieldref(const std::string& owner, const std::string& name, const std::string& descriptor);
  int Methodref(const std::string& owner, const std::string& name, const std::string& descriptor);

  // A method; an empty `code` means no Code attribute. `handlers` are exception-table entries
  // {start, end, handler, catch-type pool index or 0}.
  void Method(int flags, const std::string& name, const std::string& descriptor,
              const std::string& code = "", const std::vector<std::vector<int>>& handlers = {},
              int max_stack = 3, int max_locals = 4);

  std::string Build(int major_version, const std::string& this_name = "com/x/Y");

 private:
  int Add(const std::string& entry);

  std::string pool_;
  int count_ = 1;
  std::vector<std::string> methods_;
};

}  // namespace zuraradi::zuvo::testing

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_BYTES_WRITER_H_
