// Builder assembles one profile: it interns strings and functions, turns the code addresses a
// caller put in its samples into locations, describes the loaded images as mappings, checks the
// finished profile's consistency and serialises a profile gzip-compressed.
//
//   Builder b;
//   b.profile()->add_sample_type()->set_type(b.StringId("samples"));  ... samples ...
//   b.AddCurrentMappings();
//   b.Finalize();
//   std::unique_ptr<Profile> p = b.ReleaseProfile();
//
// A builder and its profile are used by one thread at a time.
#ifndef VUREVURED_PROFILES_BUILDER_H_
#define VUREVURED_PROFILES_BUILDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "core/container/flat_hash_map.h"
#include "vurevured/profiles/proto/profile.msg.h"

namespace vurevured {
namespace profiles {

class Builder {
 public:
  Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // 0 for null or ""; otherwise the string's index in string_table, appended on first use.
  int64_t StringId(const char* str);

  // The id of the function with these strings and start line, appended on first use (ids start
  // at 1, in order of creation).
  int64_t FunctionId(const char* name, const char* system_name, const char* filename,
                     int64_t start_line);

  // The profile under construction; null after ReleaseProfile.
  Profile* profile() { return profile_.get(); }

  // Hands the profile over; afterwards only the destructor may run.
  std::unique_ptr<Profile> ReleaseProfile() { return std::move(profile_); }

  // Appends one mapping per loaded image that has an executable segment.
  void AddCurrentMappings();

  // When the profile has no locations, the samples' location ids are taken as code addresses
  // and replaced by ids of locations made for them; locations without a mapping get the one
  // whose range holds their address. Returns CheckValid of the profile.
  bool Finalize();

  // Checks the ids, references, sample types and labels; logs the first violation at ERROR.
  static bool CheckValid(const Profile& profile);

  // Serialises `profile` gzip-compressed into `output` (cleared first).
  static bool Marshal(const Profile& profile, std::string* output);

 private:
  using FunctionKey = std::tuple<int64_t, int64_t, int64_t, int64_t>;

  std::unique_ptr<Profile> profile_;
  core::flat_hash_map<std::string, int64_t> strings_;
  core::flat_hash_map<FunctionKey, int64_t> functions_;
};

}  // namespace profiles
}  // namespace vurevured

#endif  // VUREVURED_PROFILES_BUILDER_H_
