/*
 * Keeps a whole file tree in one map from full path to node, so tests can run file operations
 * without a disk. Open hands out a StringFile that points straight at the node's string, so a
 * write is visible at once to other files open on the same path, and the node must stay in the map
 * while such a file is open. Open, CreateDir, Match, Stat and Delete first pass through Injected,
 * which logs the call and looks up a planned failure. Directories are stored without a trailing
 * slash, except the root, and several methods below depend on that.
 */
#include "file/base/test_tree_factory.h"

#include <algorithm>
#include <memory>

#include "base/init_vornel.h"
#include "base/vornel_initializer.h"
#include "core/strings/str_cat.h"
#include "file/base/path.h"
#include "msg/bridge/message_set_status.h"
#include "util/glob/glob.h"
#include "util/task/status.h"

extern VornelInitializer vornel_initializer_module_localfile;

namespace file_testing {

// The file deletes itself, so the pointer is dead after this call; the bytes belong to the tree
// and stay.
core::Status StringFile::Close(const file::Options&) {
  delete this;
  return core::Status();
}

core::Status StringFile::Read(core::Cord* out, int64_t length, const file::Options& options) {
  core::Status status = PRead(position_, out, length, options);
  // The position moves by the length asked for, capped at the size: from 3, a read of 10 in a
  // 5-byte file ends at 5, where eof() becomes true.
  position_ = std::min<int64_t>(position_ + length, static_cast<int64_t>(data_->size()));
  return status;
}

core::Status StringFile::PRead(int64_t offset, core::Cord* out, int64_t length,
                               const file::Options& options) {
  int64_t n = 0;
  core::Status status =
      ValidatePReadBounds(offset, length, static_cast<int64_t>(data_->size()), &n, options);
  // The append comes before the status is returned, so it also runs when the bounds check fails. A
  // negative offset is raised to 0 because as a size_t it would be huge and make substr throw.
  out->Append(std::string_view(*data_).substr(static_cast<size_t>(std::max<int64_t>(offset, 0)),
                                              static_cast<size_t>(n)));
  return status;
}

core::Status StringFile::Write(const core::Cord& data, int64_t* bytes_written,
                               const file::Options& options) {
  // A local count is used so that the position can advance even when the caller passes null for
  // bytes_written.
  int64_t written = 0;
  core::Status status = PWrite(position_, data, &written, options);
  if (written > 0) position_ += written;
  if (bytes_written != nullptr) *bytes_written = written;
  return status;
}

core::Status StringFile::PWrite(int64_t offset, const core::Cord& data, int64_t* bytes_written,
                                const file::Options& options) {
  core::Status status = ValidatePWriteBounds(offset, static_cast<int64_t>(data_->size()), data,
                                             bytes_written, options);
  if (!status.ok() || data.empty()) return status;
  std::string bytes;
  core::CopyCordToString(data, &bytes);
  // Overwrites in place and grows the string where the data passes the end: "WXYZ" at offset 3 of
  // "hello" replaces "lo" and gives "helWXYZ".
  data_->replace(static_cast<size_t>(offset), bytes.size(), bytes);
  if (bytes_written != nullptr) *bytes_written = static_cast<int64_t>(bytes.size());
  return status;
}

core::Status StringFile::Seek(int64_t position, const file::Options&) {
  if (position < 0) return core::InvalidArgumentError("negative position");
  // The end itself is a valid position, which Open relies on for appending.
  if (position > static_cast<int64_t>(data_->size())) return core::OutOfRangeError("past end");
  position_ = position;
  return core::Status();
}

core::Status StringFile::Tell(int64_t* position, const file::Options&) {
  *position = position_;
  return core::Status();
}

core::Status StringFile::Truncate(int64_t length, const file::Options&) {
  if (length < 0) return core::InvalidArgumentError("negative length");
  // A longer length pads the file with zero bytes.
  data_->resize(static_cast<size_t>(length));
  return core::Status();
}

// The call is logged even when it is then failed. The path must match the one given to Fail
// character for character, and the failure repeats until Clear.
core::Status TreeFactory::Injected(const std::string& operation, std::string_view path) {
  calls_.push_back(core::StrCat(operation, " ", path));
  auto it = failures_.find({operation, std::string(path)});
  return it == failures_.end() ? core::Status() : it->second;
}

// Dirname drops the slash with which the root is stored, so it is put back: "/memfile/x" gives
// "/memfile", then "/memfile/". The root comes out as its own parent, which is why Match and
// Delete leave the entry itself out when they look for children.
std::string TreeFactory::Parent(const std::string& path) const {
  std::string parent(file::Dirname(path));
  return parent + "/" == root_ ? root_ : parent;
}

core::Status TreeFactory::Open(std::string_view path, std::string_view mode, File** f,
                               const file::Options&) {
  core::Status status = Injected("Open", path);
  const std::string name(path);
  // The lies are checked before the planned failure, so they win over it, but the call has been
  // logged by then.
  if (lie_ == Lie::kFailWithFile) {
    // The tree keeps the file it lies about: the caller is told that nothing was opened.
    lied_file_ = std::make_unique<StringFile>(name, &nodes_[root_].data);
    *f = lied_file_.get();
    return core::CancelledError("lying");
  }
  if (lie_ == Lie::kOkWithoutFile) return core::Status();
  if (!status.ok()) return status;
  auto it = nodes_.find(name);
  if (it == nodes_.end()) {
    // Only modes other than read create a missing file, and only inside an existing directory.
    if (mode.empty() || mode[0] == 'r') return core::NotFoundError(name);
    auto parent = nodes_.find(Parent(name));
    if (parent == nodes_.end() || !parent->second.directory) return core::NotFoundError(name);
    it = nodes_.emplace(name, Node()).first;
  } else if (it->second.directory) {
    return core::FailedPreconditionError(name + " is a directory");
  }
  if (!mode.empty() && mode[0] == 'w') it->second.data.clear();
  *f = new StringFile(name, &it->second.data);
  // Appending starts at the end.
  if (!mode.empty() && mode[0] == 'a') {
    (void)(*f)->Seek(static_cast<int64_t>(it->second.data.size()), file::Defaults());
  }
  return core::Status();
}

File* TreeFactory::Create(const char* path, const char* mode) {
  File* f = nullptr;
  // `f` starts as null, so an OK answer that brings no file also returns null.
  return Open(path, mode, &f, file::Defaults()).ok() ? f : nullptr;
}

core::Status TreeFactory::Rename(std::string_view from, std::string_view to,
                                 const file::Options&) {
  auto it = nodes_.find(std::string(from));
  if (it == nodes_.end()) return core::NotFoundError(std::string(from));
  // The node is copied out first because erase destroys it. An entry already at `to` is replaced.
  Node node = it->second;
  nodes_.erase(it);
  nodes_[std::string(to)] = std::move(node);
  return core::Status();
}

core::Status TreeFactory::CreateDir(std::string_view path, const file::Options&) {
  core::Status status = Injected("CreateDir", path);
  if (!status.ok()) return status;
  std::string name(path);
  // "/memfile/d/" and "/memfile/d" must reach the same key; the root alone keeps its slash.
  if (name.size() > 1 && name.back() == '/' && name != root_) name.pop_back();
  if (nodes_.count(name) != 0) return core::AlreadyExistsError(name);
  if (nodes_.count(Parent(name)) == 0) {
    if (!recursed_marker_) return core::NotFoundError(Parent(name));
    // The marker: a message-set item of type 55478377 holding an empty message.
    msg::bridge::MessageSet set;
    (void)set.ParsePartialFromCord(core::Cord(std::string_view("\x0b\x10\xe9\x90\xba\x1a\x1a\x00\x0c", 9)));
    // The code is the same NOT_FOUND as in the plain case, and only the attached message set
    // differs. Nothing is added to the tree.
    return util::MakeStatus(util::CanonicalErrorSpace(),
                            static_cast<int>(core::StatusCode::kNotFound), "parent missing", &set);
  }
  nodes_[name].directory = true;
  return core::Status();
}

bool TreeFactory::Match(const char* pattern, std::vector<std::string>* matches,
                        file::MatchType type) {
  if (!Injected("Match", pattern).ok()) return false;
  // The caller's vector may already hold names; only those added from here on are filtered.
  const size_t first = matches->size();
  std::string exact;
  // A pattern that is a plain name is looked up directly, and finding nothing still counts as
  // success.
  if (util::GlobUnescape(pattern, &exact)) {
    if (nodes_.count(exact) != 0) matches->push_back(exact);
    return true;
  }
  std::string_view glob(pattern);
  std::string dir;
  if (glob.size() < 2 || glob.substr(glob.size() - 2) != "/*" ||
      !util::GlobUnescape(glob.substr(0, glob.size() - 2), &dir)) {
    return false;
  }
  auto it = nodes_.find(dir);
  if (it == nodes_.end() || !it->second.directory) return false;
  for (const auto& [name, node] : nodes_) {
    if (name != dir && Parent(name) == dir) matches->push_back(name);
  }
  FilterMatches(pattern, matches, type, static_cast<int>(first));
  return true;
}

core::Status TreeFactory::Stat(std::string_view path, tech::file::StatProto* stat,
                               const file::Options&) {
  core::Status status = Injected("Stat", path);
  if (!status.ok()) return status;
  std::string name(path);
  if (name.size() > 1 && name.back() == '/' && name != root_) name.pop_back();
  auto it = nodes_.find(name);
  if (it == nodes_.end()) return core::NotFoundError(name);
  // With a null `stat` the call only tells whether the path exists.
  if (stat != nullptr) {
    stat->Clear();
    const Node& node = it->second;
    stat->set_file_type(node.directory ? tech::file::DIRECTORY : tech::file::FILE);
    stat->set_length(node.reported_size >= 0 ? node.reported_size
                                             : static_cast<int64_t>(node.data.size()));
  }
  return core::Status();
}

core::Status TreeFactory::Delete(std::string_view path, const file::Options&) {
  core::Status status = Injected("Delete", path);
  if (!status.ok()) return status;
  auto it = nodes_.find(std::string(path));
  if (it == nodes_.end()) return core::NotFoundError(std::string(path));
  if (it->second.directory) {
    // One direct child is enough to refuse; the whole map is searched for it.
    for (const auto& [name, node] : nodes_) {
      if (name != it->first && Parent(name) == it->first) {
        return core::FailedPreconditionError(it->first + " is not empty");
      }
    }
  }
  nodes_.erase(it);
  return core::Status();
}

core::Status TreeFactory::SetStat(std::string_view path, tech::file::StatMask mask,
                                  const tech::file::StatProto& values, const file::Options&) {
  // The values are only logged and no node changes. With mask 3 the entry is "SetStat /memfile/x 3
  // p", or the same without the "p" but still with the space before it.
  calls_.push_back(core::StrCat("SetStat ", path, " ", static_cast<int>(mask), " ",
                                values.has_protected_() ? "p" : ""));
  return core::Status();
}

void AllowFileCallsBeforeInit() { FLAGS_temp_bad_calls_before_init_vornel_returns_action = 0; }

void InitLocalFiles() {
  AllowFileCallsBeforeInit();
  vornel_initializer_module_localfile.Require();
}

// The tree is created and registered once and never deleted, since the registry keeps using it.
// Each call empties that same tree, so a reference from an earlier call sees the cleared one.
TreeFactory& FreshTree() {
  AllowFileCallsBeforeInit();
  static TreeFactory* const tree = [] {
    auto* t = new TreeFactory("/memfile/");
    FileFactory::RegisterFactory(t, FileFactory::mem_file);
    return t;
  }();
  tree->Clear();
  return *tree;
}

}  // namespace file_testing
