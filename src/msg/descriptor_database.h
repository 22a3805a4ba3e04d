// Sources of serialised schema files, and the database of the schemas compiled into the program.
//
// EncodedDescriptorDatabase keeps the serialised FileDescriptorProto bytes it is given (without
// copying them: the caller keeps them valid and unchanged for the database's life) and indexes
// each file once, when it is added, by small entries that locate names inside those bytes: file
// names, top-level symbols (messages, enums, extensions, services; nested names are found
// through their top-level symbol) and extensions by (extended type, number). A file is parsed in
// full only when a lookup returns it.
//
// The database takes no lock, and every operation, lookups included, may reorganise the index:
// callers serialise all calls.
#ifndef MSG_DESCRIPTOR_DATABASE_H_
#define MSG_DESCRIPTOR_DATABASE_H_

#include <memory>
#include <string>
#include <vector>

namespace msg {

class FileDescriptorProto;

// Where a descriptor pool finds the schema of a file it has not built. Each Find operation
// fills `output` and returns true when it knows the answer, and returns false (leaving `output`
// alone) when it does not.
class DescriptorDatabase {
 public:
  DescriptorDatabase() = default;
  DescriptorDatabase(const DescriptorDatabase&) = delete;
  DescriptorDatabase& operator=(const DescriptorDatabase&) = delete;
  virtual ~DescriptorDatabase();

  virtual bool FindFileByName(const std::string& filename, FileDescriptorProto* output) = 0;
  // The file that defines `symbol_name` (a full name without a leading dot) or the type that
  // holds it.
  virtual bool FindFileContainingSymbol(const std::string& symbol_name,
                                        FileDescriptorProto* output) = 0;
  // The file that declares extension `field_number` of `containing_type` (a full name without
  // a leading dot).
  virtual bool FindFileContainingExtension(const std::string& containing_type, int field_number,
                                           FileDescriptorProto* output) = 0;
  // Appends the numbers of every known extension of `extendee_type`; false when there is none.
  virtual bool FindAllExtensionNumbers(const std::string& extendee_type,
                                       std::vector<int>* output) = 0;
  // Appends the full names of every service.
  virtual bool FindAllServiceNames(std::vector<std::string>* output) = 0;
  // Replaces `output` with the names of every file.
  virtual bool FindAllFileNames(std::vector<std::string>* output) = 0;
};

class EncodedDescriptorDatabase : public DescriptorDatabase {
 public:
  EncodedDescriptorDatabase();
  ~EncodedDescriptorDatabase() override;

  // Indexes one serialised file. Returns false, logging why at error severity, when the bytes do
  // not parse, are not in canonical form (a length prefix longer than needed), or when the file's
  // name, a symbol or an extension clashes with what is already indexed or is not a valid name.
  // A refused file leaves nothing in the index that a lookup could find.
  bool Add(const void* encoded_file_descriptor, int size);

  bool FindFileByName(const std::string& filename, FileDescriptorProto* output) override;
  bool FindFileContainingSymbol(const std::string& symbol_name,
                                FileDescriptorProto* output) override;
  bool FindFileContainingExtension(const std::string& containing_type, int field_number,
                                   FileDescriptorProto* output) override;
  bool FindAllExtensionNumbers(const std::string& extendee_type,
                               std::vector<int>* output) override;
  bool FindAllServiceNames(std::vector<std::string>* output) override;
  // Does not reorganise the index: names added since the last lookup come first (sorted), then
  // the others (sorted).
  bool FindAllFileNames(std::vector<std::string>* output) override;

  class DescriptorIndex;

 private:
  bool MaybeParse(std::pair<const void*, int> encoded_file, FileDescriptorProto* output);

  std::unique_ptr<DescriptorIndex> index_;
};

}  // namespace msg

#endif  // MSG_DESCRIPTOR_DATABASE_H_
