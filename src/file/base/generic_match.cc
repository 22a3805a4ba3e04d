/*
 * Expands a glob pattern by listing directories and matching entry names, with the stat and list
 * calls supplied by the caller. Parse first cuts the pattern into segments, each a literal path
 * and one glob component, with an optional literal tail. GenericMatch then walks the directories
 * depth first from a stack of work items and hands each finished path to ProcessCandidate, which
 * stats it when needed and calls back. One MatchState is shared by these steps, and its path
 * buffer and stat record are reused from candidate to candidate. Errors do not end the walk; the
 * first one that counts is returned at the end.
 */
#include "file/base/generic_match.h"

#include <fnmatch.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "core/log/check.h"
#include "file/base/file_factory.h"

namespace file {
namespace {

// One glob component with the literal text before it, or the literal tail of the pattern.
struct PatternSegment {
  std::string literal;       // escapes removed; after the first segment it starts with '/'
  uint64_t slash_count = 0;  // slashes between `literal` and `glob` (0 for the tail)
  std::string glob;          // as written, for fnmatch; empty for the literal tail
};

// The pattern cut into its leading slashes, its segments and its trailing slashes.
struct ParsedPattern {
  std::string root;
  std::string trailing;
  std::vector<PatternSegment> segments;

  bool HasSegment(size_t index) const { return index < segments.size(); }
  const std::string& Glob(size_t index) const { return segments[index].glob; }
};

// A directory still to be listed.
struct WorkItem {
  size_t index;        // the segment whose glob its entries are matched against
  size_t path_length;  // the length of the current path to keep before `name`
  std::string name;    // the entry that leads to the directory; empty for the first item
};

struct MatchState {
  bool final_glob = false;
  bool strict = false;
  bool keep_recovery_entries = false;
  bool directories_only = false;
  bool need_stat = false;
  bool has_extra_attribute = false;
  Options stat_options;
  Options extra_stat_options;
  std::string path;
  core::StatusOr<tech::file::StatProto> stat_result{tech::file::StatProto()};
  // Points into stat_result, so that result must stay OK and the state must not be moved; errors
  // go to the callback in a separate StatusOr.
  tech::file::StatProto* stat_proto = nullptr;
  core::Status first_error;
};

// Copies `text` to *out with every backslash and the character after it replaced by that
// character; a lone backslash at the very end stays.
void BackslashUnescape(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out->push_back(text[i]);
  }
}

// Cuts `body` (the pattern without its leading and trailing slashes) into segments.
void ParseBody(std::string_view body, std::vector<PatternSegment>* segments) {
  enum State { kNormal, kEscaped, kAfterBracket, kInBracket };
  while (!body.empty()) {
    State state = kNormal;
    size_t component_start = 0;
    size_t slash_run = 0;
    size_t glob_at = std::string_view::npos;
    for (size_t i = 0; i < body.size() && glob_at == std::string_view::npos; ++i) {
      const char c = body[i];
      // The character after a backslash is passed over, so "x\*" holds no glob and stays literal.
      if (state == kEscaped) {
        state = kNormal;
        continue;
      }
      if (c == '/') {
        // Counts the slashes directly before the current component: in "a//b*" the first sets the
        // run to 1, and the second, standing where a component would start, raises it to 2.
        slash_run = i == component_start ? slash_run + 1 : 1;
        component_start = i + 1;
        // A bracket does not reach across a slash, so "[ab/c]" holds no glob.
        state = kNormal;
        continue;
      }
      switch (state) {
        case kNormal:
          if (c == '*' || c == '?') {
            glob_at = i;
          } else if (c == '[') {
            state = kAfterBracket;
          } else if (c == '\\') {
            state = kEscaped;
          }
          break;
        // A ']' right after '[' is a member of the set and does not close it: "[]a]" is a glob,
        // "[]" alone is not.
        case kAfterBracket:
          if (c == '*' || c == '?') {
            glob_at = i;
          } else {
            state = kInBracket;
          }
          break;
        case kInBracket:
          if (c == '*' || c == '?' || c == ']') glob_at = i;
          break;
        case kEscaped:
          break;
      }
    }
    PatternSegment segment;
    if (glob_at == std::string_view::npos) {
      BackslashUnescape(body, &segment.literal);
      segments->push_back(std::move(segment));
      return;
    }
    size_t end = body.find('/', glob_at);
    if (end == std::string_view::npos) end = body.size();
    // The slashes before the glob stay out of the literal, so for "a//b*" the directory is listed
    // as "a"; slash_count puts them back afterwards.
    BackslashUnescape(body.substr(0, component_start - slash_run), &segment.literal);
    segment.slash_count = slash_run;
    segment.glob = std::string(body.substr(component_start, end - component_start));
    segments->push_back(std::move(segment));
    // What is left is empty or starts with the slash after the glob. Parse has cut the trailing
    // slashes, so it never consists of slashes alone.
    body.remove_prefix(end);
  }
}

ParsedPattern Parse(std::string_view pattern) {
  ParsedPattern parsed;
  size_t root_end = 0;
  while (root_end < pattern.size() && pattern[root_end] == '/') ++root_end;
  parsed.root = std::string(pattern.substr(0, root_end));
  // An empty pattern or one of slashes alone is all root. Returning here also guarantees that the
  // backward scan below meets a character other than a slash.
  if (root_end == pattern.size()) return parsed;
  size_t body_end = pattern.size();
  while (pattern[body_end - 1] == '/') --body_end;
  parsed.trailing = std::string(pattern.substr(body_end));
  ParseBody(pattern.substr(root_end, body_end - root_end), &parsed.segments);
  return parsed;
}

// True when the error means that there is nothing to report: not found, or permission denied
// outside strict mode.
bool ConclusiveError(const MatchState& state, const core::Status& status) {
  return core::IsNotFound(status) || (!state.strict && core::IsPermissionDenied(status));
}

void RememberError(MatchState* state, const core::Status& status) {
  if (state->first_error.ok()) state->first_error = status;
}

// Reports state->path, of directory-entry type `type`, unless the rules leave it out.
void ProcessCandidate(const GenericMatchCallback& callback, tech::file::FileType type,
                      const GenericStatFunction& stat_fn, MatchState* state, bool* stop) {
  const std::string& path = state->path;
  if (!state->keep_recovery_entries && !path.empty() && path.back() == '~') return;
  // Without a stat the callback gets an OK result whose record is blank.
  if (!state->need_stat) {
    callback(path, state->stat_result, stop);
    return;
  }
  CHECK(state->stat_proto != nullptr);
  state->stat_proto->Clear();
  core::Status status = stat_fn(path, state->stat_proto, state->stat_options);
  if (status.ok()) {
    // Entries listed as FILE were dropped earlier; this catches what only the stat shows to be a
    // file, such as a literal tail.
    if (state->directories_only && state->stat_proto->file_type() == tech::file::FILE) return;
    callback(path, state->stat_result, stop);
    return;
  }
  if (core::IsNotFound(status)) {
    // The second stat is for something that may be a directory, so an entry listed as a FILE does
    // not get one, nor does a pattern ending in '/'.
    if (!state->has_extra_attribute || type == tech::file::FILE || state->directories_only) return;
    state->stat_proto->Clear();
    status = stat_fn(path, state->stat_proto, state->extra_stat_options);
    if (status.ok()) {
      callback(path, state->stat_result, stop);
      return;
    }
    if (ConclusiveError(*state, status)) return;
    if (!state->final_glob) RememberError(state, status);
    callback(path, core::StatusOr<tech::file::StatProto>(status), stop);
    return;
  }
  // Permission denied outside strict mode still reaches the callback below but does not become the
  // result.
  if (!state->final_glob && (state->strict || !core::IsPermissionDenied(status))) {
    RememberError(state, status);
  }
  callback(path, core::StatusOr<tech::file::StatProto>(status), stop);
}

}  // namespace

core::Status GenericMatch(const GenericStatFunction& stat_fn, const GenericListFunction& list_fn,
                          std::string_view pattern, const Options& options,
                          const GenericMatchCallback& callback,
                          std::string extra_attribute_type) {
  const ParsedPattern parsed_pattern = Parse(pattern);
  const std::vector<PatternSegment>& segments = parsed_pattern.segments;

  MatchState state;
  state.final_glob = !segments.empty() && !segments.back().glob.empty();
  state.strict = options.match().match_strict();
  state.keep_recovery_entries = options.match().match_recovery_entries() || pattern.empty() ||
                                (pattern.back() != '*' && pattern.back() != '?');
  state.directories_only = !parsed_pattern.trailing.empty();
  // A name matched by a final glob came from a listing, but a literal tail was only appended, so
  // its existence has to be checked with a stat.
  state.need_stat =
      state.directories_only || !state.final_glob || options.stat().statmask() != 0;
  state.has_extra_attribute = !extra_attribute_type.empty();
  state.stat_options = options;
  if (state.directories_only) {
    // Adds the file type to the caller's mask, since ProcessCandidate decides by it when only
    // directories are wanted.
    state.stat_options.mutable_stat()->set_statmask(options.stat().statmask() |
                                                    tech::file::STAT_FILE_TYPE);
  }
  if (state.has_extra_attribute) {
    state.extra_stat_options = options;
    state.extra_stat_options.mutable_stat()->add_extended_attributes_types(
        std::move(extra_attribute_type));
  }
  state.stat_proto = &*state.stat_result;
  state.path = parsed_pattern.root;

  bool stop = false;
  if (segments.empty() || (segments.size() == 1 && segments[0].glob.empty())) {
    if (!segments.empty()) state.path += segments[0].literal + parsed_pattern.trailing;
    // With no glob there is nothing to list, and the one path goes straight to its stat. Passing
    // DIRECTORY keeps the extra-attribute stat from being ruled out.
    ProcessCandidate(callback, tech::file::DIRECTORY, stat_fn, &state, &stop);
    return stop ? core::Status() : state.first_error;
  }

  const int flags = options.match().match_dot() ? 0 : FNM_PERIOD;
  const bool ends_in_literal = segments.back().glob.empty();
  std::deque<WorkItem> work;
  // The first item keeps just the root and adds no name; for the pattern "a*" the list function is
  // then given an empty path.
  work.push_back({0, parsed_pattern.root.size(), std::string()});
  while (!work.empty()) {
    WorkItem item = std::move(work.back());
    work.pop_back();
    // Holds because only segments with a glob are queued, and a pattern without one has returned
    // above.
    CHECK(parsed_pattern.HasSegment(item.index) && !parsed_pattern.Glob(item.index).empty());
    const PatternSegment& segment = segments[item.index];
    state.path.resize(item.path_length);
    state.path += item.name;
    state.path += segment.literal;
    core::StatusOr<std::deque<DirectoryEntry>> listing = list_fn(state.path);
    if (!listing.ok()) {
      // A directory that cannot be listed is skipped, and the rest of the work goes on.
      if (!ConclusiveError(state, listing.status())) RememberError(&state, listing.status());
      continue;
    }
    state.path.append(segment.slash_count, '/');
    const size_t length = state.path.size();
    const size_t next = item.index + 1;
    const bool next_is_glob = parsed_pattern.HasSegment(next) && !segments[next].glob.empty();
    const bool need_directory = parsed_pattern.HasSegment(next) || state.directories_only;
    for (const DirectoryEntry& entry : *listing) {
      // Only FILE is ruled out here; entries of other types are left to the later listing or stat.
      if (need_directory && entry.type == tech::file::FILE) continue;
      if (fnmatch(segment.glob.c_str(), entry.name.c_str(), flags) != 0) continue;
      if (next_is_glob) {
        work.push_back({next, length, entry.name});
        continue;
      }
      state.path.resize(length);
      state.path += entry.name;
      if (ends_in_literal) state.path += segments.back().literal;
      state.path += parsed_pattern.trailing;
      ProcessCandidate(callback, entry.type, stat_fn, &state, &stop);
      // A stop wins over an error remembered earlier.
      if (stop) return core::Status();
    }
  }
  return state.first_error;
}

core::Status GenericMatch(FileFactory* factory, const GenericListFunction& list_fn,
                          std::string_view pattern, const Options& options,
                          const GenericMatchCallback& callback,
                          std::string extra_attribute_type) {
  return GenericMatch(
      [factory](std::string_view path, tech::file::StatProto* stat, const Options& stat_options) {
        // The captured pointer is used only while the match runs, so the factory must stay alive
        // until the call returns.
        return factory->Stat(path, stat, stat_options);
      },
      list_fn, pattern, options, callback, std::move(extra_attribute_type));
}

}  // namespace file
