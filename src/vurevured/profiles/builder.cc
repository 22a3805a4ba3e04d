/*
 * Builds a profile whose strings, functions, mappings and locations refer to each other by number.
 * Interned strings are table indices with 0 for the empty string, while the ids handed out here
 * start at 1, leaving 0 to mean "none". Callers fill in samples with raw code addresses and may
 * add mappings; Finalize then swaps the addresses for location ids, attaches mappings by address
 * range and ends with CheckValid. Mappings therefore have to be added before Finalize if locations
 * are to find them. Marshal is independent of a builder's state and does not validate what it
 * writes.
 */
#include "vurevured/profiles/builder.h"

#include <string_view>
#include <utility>
#include <vector>

#include "core/container/btree_map.h"
#include "core/container/flat_hash_set.h"
#include "core/log/log.h"
#include "msg/io/gzip_output_stream.h"
#include "msg/io/string_output_stream.h"
#include "util/os/core/image_info.h"

namespace vurevured {
namespace profiles {

// Index 0 has to hold the empty string before anything else is interned, since StringId answers 0
// for null and "" without looking at the table.
Builder::Builder() : profile_(std::make_unique<Profile>()) { profile_->add_string_table(""); }

// The map knows the strings that came through here. One added straight to the profile's table is
// not found and gets a second entry if it is interned later.
int64_t Builder::StringId(const char* str) {
  if (str == nullptr || *str == '\0') return 0;
  // The size before the append is the index the new string will have. If the string is already
  // known, the candidate is dropped and the stored index returned.
  const int64_t candidate = profile_->string_table_size();
  auto [it, inserted] = strings_.try_emplace(std::string_view(str), candidate);
  if (inserted) profile_->add_string_table(str);
  return it->second;
}

// The strings are interned first so that the key is four integers. Null and "" both become 0, so
// they name the same function.
int64_t Builder::FunctionId(const char* name, const char* system_name, const char* filename,
                            int64_t start_line) {
  const int64_t name_index = StringId(name);
  const int64_t system_name_index = StringId(system_name);
  const int64_t filename_index = StringId(filename);
  const FunctionKey key(name_index, system_name_index, filename_index, start_line);
  auto it = functions_.find(key);
  if (it != functions_.end()) return it->second;
  // Ids are positions plus one: the first function has id 1 and sits at index 0.
  const int64_t id = profile_->function_size() + 1;
  Function* function = profile_->add_function();
  function->set_id(id);
  function->set_name(name_index);
  function->set_system_name(system_name_index);
  function->set_filename(filename_index);
  function->set_start_line(start_line);
  functions_.emplace(key, id);
  return id;
}

void Builder::AddCurrentMappings() {
  std::vector<util_os_core::ImageInfo> images;
  util_os_core::GetImageInfo(&images);
  for (const util_os_core::ImageInfo& image : images) {
    // An executable segment of size 0 means there is no code range to describe, so the image is
    // passed over and uses up no id.
    if (image.executable_segment.memsz == 0) continue;
    const util_os_core::SegmentMapping segment =
        util_os_core::GetSegmentMapping(image, image.executable_segment);
    Mapping* mapping = profile_->add_mapping();
    // The size is read after add_mapping, so the first mapping gets id 1.
    mapping->set_id(profile_->mapping_size());
    mapping->set_memory_start(segment.start);
    mapping->set_memory_limit(segment.start + segment.size);
    mapping->set_file_offset(segment.file_offset);
    mapping->set_filename(StringId(image.path.c_str()));
    mapping->set_build_id(StringId(image.build_id.c_str()));
  }
}

bool Builder::Finalize() {
  // Existing locations mean that the sample ids are already location ids. This also keeps a second
  // call from taking the ids written by the first one for addresses.
  if (profile_->location_size() == 0) {
    core::flat_hash_map<uint64_t, uint64_t> locations;
    locations.reserve(profile_->sample_size());
    for (Sample& sample : *profile_->mutable_sample()) {
      // A reference, so the id is rewritten in place inside the sample.
      for (uint64_t& id : *sample.mutable_location_id()) {
        const uint64_t address = id;
        // The argument is computed before the insertion, so ids run from 1 in order of first
        // appearance: addresses 4096, 8192, 4096 become 1, 2, 1.
        auto [it, inserted] = locations.try_emplace(address, locations.size() + 1);
        if (inserted) {
          Location* location = profile_->add_location();
          location->set_id(it->second);
          location->set_address(address);
        }
        id = it->second;
      }
    }
  }
  if (profile_->mapping_size() > 0) {
    core::btree_map<uint64_t, std::pair<uint64_t, uint64_t>> by_start;  // start: (limit, id)
    for (const Mapping& mapping : profile_->mapping()) {
      // Of several mappings with the same start, the last one in the profile replaces the others.
      by_start[mapping.memory_start()] = {mapping.memory_limit(), mapping.id()};
    }
    for (Location& location : *profile_->mutable_location()) {
      // Address 0 counts as no address, and a mapping that the caller has set is kept.
      if (location.address() == 0 || location.mapping_id() != 0) continue;
      // upper_bound gives the first start above the address, so the entry before it has the
      // greatest start not above it. If there is none before it, the address lies below every
      // mapping.
      auto it = by_start.upper_bound(location.address());
      if (it == by_start.begin()) continue;
      --it;
      // The limit itself counts as inside: with the range 0x1000 to 0x1800, address 0x1800 matches
      // and 0x1801 does not.
      if (location.address() <= it->second.first) location.set_mapping_id(it->second.second);
    }
  }
  return CheckValid(*profile_);
}

// Mappings and functions are gathered before locations, and locations before samples, so each
// reference is looked up in a finished set. Id 0 is left out of the sets, and may therefore
// repeat.
bool Builder::CheckValid(const Profile& profile) {
  core::flat_hash_set<uint64_t> mapping_ids;
  mapping_ids.reserve(profile.mapping_size());
  for (const Mapping& mapping : profile.mapping()) {
    if (mapping.id() != 0 && !mapping_ids.insert(mapping.id()).second) {
      LOG(ERROR) << "Duplicate mapping id: " << mapping.id();
      return false;
    }
  }
  core::flat_hash_set<uint64_t> function_ids;
  function_ids.reserve(profile.function_size());
  for (const Function& function : profile.function()) {
    if (function.id() != 0 && !function_ids.insert(function.id()).second) {
      LOG(ERROR) << "Duplicate function id: " << function.id();
      return false;
    }
  }
  core::flat_hash_set<uint64_t> location_ids;
  location_ids.reserve(profile.location_size());
  for (const Location& location : profile.location()) {
    if (location.id() != 0 && !location_ids.insert(location.id()).second) {
      LOG(ERROR) << "Duplicate location id: " << location.id();
      return false;
    }
    if (location.mapping_id() != 0 && !mapping_ids.contains(location.mapping_id())) {
      LOG(ERROR) << "Missing mapping " << location.mapping_id() << " from location "
                 << location.id();
      return false;
    }
    for (const Line& line : location.line()) {
      if (line.function_id() != 0 && !function_ids.contains(line.function_id())) {
        LOG(ERROR) << "Missing function " << line.function_id();
        return false;
      }
    }
  }
  if (profile.sample_type_size() == 0) {
    LOG(ERROR) << "No sample type specified";
    return false;
  }
  // Compared as 32 bits, as are the sample types below, so 2^32 + 3 is taken as 3. Index 0 is the
  // empty string and cannot name a type.
  const int32_t default_type = static_cast<int32_t>(profile.default_sample_type());
  if (default_type <= 0 || default_type >= profile.string_table_size()) {
    LOG(ERROR) << "No default sample type specified";
    return false;
  }
  core::flat_hash_set<int32_t> types;
  for (const ValueType& type : profile.sample_type()) {
    if (!types.insert(static_cast<int32_t>(type.type())).second) {
      LOG(ERROR) << "Duplicate sample_type specified";
      return false;
    }
  }
  if (!types.contains(default_type)) {
    LOG(ERROR) << "Default sample type not found";
    return false;
  }
  for (const Sample& sample : profile.sample()) {
    // Values are matched to sample types by position, so the counts have to agree.
    if (sample.value_size() != profile.sample_type_size()) {
      LOG(ERROR) << "Found sample with " << sample.value_size() << " values, expecting "
                 << profile.sample_type_size();
      return false;
    }
    for (uint64_t id : sample.location_id()) {
      // Unlike a mapping or function reference, a sample's location may not be 0.
      if (id == 0) {
        LOG(ERROR) << "Sample referencing location_id=0";
        return false;
      }
      if (!location_ids.contains(id)) {
        LOG(ERROR) << "Missing location " << id;
        return false;
      }
    }
    for (const Label& label : sample.label()) {
      // 0 stands for unset in both fields, so a label with neither set passes.
      if (label.str() != 0 && label.num() != 0) {
        LOG(ERROR) << "One of str/num must be unset, got " << label.str() << "," << label.num();
        return false;
      }
    }
  }
  return true;
}

// The old contents of output are gone even when this returns false.
bool Builder::Marshal(const Profile& profile, std::string* output) {
  output->clear();
  msg::io::StringOutputStream string_stream(output);
  msg::io::GzipOutputStream gzip_stream(&string_stream);
  if (!profile.SerializeToZeroCopyStream(&gzip_stream)) {
    LOG(ERROR) << "Failed to serialize to gzip stream";
    return false;
  }
  // Close flushes the remaining compressed data and writes the gzip trailer. Until then the output
  // is incomplete, so its result decides the return value.
  return gzip_stream.Close();
}

}  // namespace profiles
}  // namespace vurevured
