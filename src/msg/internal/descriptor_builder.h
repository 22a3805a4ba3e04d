// Builds one schema file into a pool: lays its objects out in one block, registers its symbols,
// resolves its imports and either commits the result or rolls the pool's tables back. One builder
// per file; its caller holds the pool's mutex for the whole build, imports fetched on the way
// included (each with a builder of its own, on the same thread).
//
// Errors are reported with an element name and a location and do not stop the build (except where
// noted); the build fails at its end when any was reported. Without an error collector the first
// error of a build is preceded by one "Invalid proto descriptor for file" line in the log.
#ifndef MSG_INTERNAL_DESCRIPTOR_BUILDER_H_
#define MSG_INTERNAL_DESCRIPTOR_BUILDER_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/container/flat_hash_map.h"
#include "core/container/flat_hash_set.h"
#include "msg/descriptor.h"
#include "msg/internal/flat_allocator.h"

namespace msg {

class DescriptorBuilder {
 public:
  using ErrorLocation = DescriptorPool::ErrorCollector::ErrorLocation;
  // 0 accepts any symbol; 1 accepts only a message or enum for a single-component name.
  enum ResolveMode { LOOKUP_ALL = 0, LOOKUP_TYPES = 1 };

  DescriptorBuilder(const DescriptorPool* pool, DescriptorPool::Tables* tables,
                    DescriptorPool::ErrorCollector* error_collector);
  DescriptorBuilder(const DescriptorBuilder&) = delete;
  DescriptorBuilder& operator=(const DescriptorBuilder&) = delete;

  // The built file, an identical file already in the pool, or null on failure.
  const FileDescriptor* BuildFile(const FileDescriptorProto& proto);

  // The two names (short, full) of an element in `scope`, taken from `alloc`.
  static const std::string* AllocateNameStrings(std::string_view scope, std::string_view name,
                                                internal::FlatAllocator& alloc);

  // Symbol lookups with the import rule of the file being built (tests reach them through a
  // builder too).
  Symbol FindSymbol(std::string_view name, bool build_it = true);
  Symbol LookupSymbolNoPlaceholder(std::string_view name, std::string_view relative_to,
                                   ResolveMode mode = LOOKUP_ALL, bool build_it = true);

 private:
  const FileDescriptor* BuildFileImpl(const FileDescriptorProto& proto,
                                      internal::FlatAllocator& alloc);

  // Every call reports, so the text is composed by the caller.
  void AddError(std::string_view element_name, const MessageLite& descriptor,
                ErrorLocation location, std::string_view error);
  void AddWarning(std::string_view element_name, const MessageLite& descriptor,
                  ErrorLocation location, std::string_view error);
  void AddNotDefinedError(std::string_view element_name, const MessageLite& descriptor,
                          ErrorLocation location, std::string_view undefined_symbol);
  void AddRecursiveImportError(const FileDescriptorProto& proto, int from_here);

  void RecordPublicDependencies(const FileDescriptor* file);
  void LogUnusedDependency(const FileDescriptorProto& proto, const FileDescriptor* file);

  bool AddSymbol(std::string_view full_name, const void* parent, std::string_view name,
                 const MessageLite& proto, Symbol symbol);
  void AddPackage(const std::string& name, const MessageLite& proto, FileDescriptor* file);
  void ValidateSymbolName(std::string_view name, std::string_view full_name,
                          const MessageLite& proto);
  Symbol FindSymbolNotEnforcingDepsHelper(const DescriptorPool* pool, std::string_view name,
                                          bool build_it = true);

  const DescriptorPool* pool_;
  DescriptorPool::Tables* tables_;
  DescriptorPool::ErrorCollector* error_collector_;
  bool had_errors_ = false;
  std::string filename_;
  FileDescriptor* file_ = nullptr;
  FileDescriptorTables* file_tables_ = nullptr;
  core::flat_hash_set<const FileDescriptor*> dependencies_;
  core::flat_hash_set<const FileDescriptor*> unused_dependency_;
  const FileDescriptor* possible_undeclared_dependency_ = nullptr;
  std::string possible_undeclared_dependency_name_;
  std::string undefine_resolved_name_;
  int recursion_depth_ = 32;
};

// Plans the pieces of one file's block: the file, its services and methods, the names, the
// messages, enums and extensions, the import arrays.
void PlanFileAllocation(const FileDescriptorProto& proto, internal::FlatAllocator& alloc);

// Whether `file` exported as a schema message serialises to the same bytes as `proto` (a proto2
// file with `syntax` set in `proto` counts as the same).
bool ExistingFileMatchesProto(const FileDescriptor* file, const FileDescriptorProto& proto);

}  // namespace msg

#endif  // MSG_INTERNAL_DESCRIPTOR_BUILDER_H_
