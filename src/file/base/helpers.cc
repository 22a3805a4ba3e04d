/*
 * Resolves a path or pattern to its FileFactory and runs the operation there, and reads, writes
 * and copies open files. The path functions find the factory, turn a failed lookup into
 * INVALID_ARGUMENT and then delegate. Recursive creation tries the wanted directory first and
 * climbs to the parents only on NOT_FOUND. Copy opens both ends with separately derived options,
 * settles existence and the resume position, and goes through CopyBytesToEnd to InternalCopyBytes,
 * which moves chunks under a bandwidth limit.
 */
#include "file/base/helpers.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "core/log/check.h"
#include "core/strings/cord.h"
#include "core/strings/str_cat.h"
#include "file/bandwidthlimit/bandwidth_limit.h"
#include "file/base/file_factory.h"
#include "file/base/path.h"
#include "msg/bridge/message_set_status.h"
#include "util/task/internal/status_internal.h"
#include "util/task/status.h"

// Used when the copy options give no buffer size: 1 means chunks of 1 << 20 = 1048576 bytes. Zero
// or less fails the CHECK in InternalCopyBytes, even when the options do give a size.
VORNEL_DEFINE_int32(mbs_to_copy_at_a_time, 1, "MBs to copy at a time, for CopyBytes()");
VORNEL_DEFINE_int32(mbs_to_flush_at_a_time, -1,
                    "If >0, force a Sync() to the underlying storage system at least every "
                    "mbs_to_flush_at_a_time megabytes");

namespace file {

namespace {

// `resolved` drives the lookup and `shown` only the message, so a caller can search with an added
// slash and still report the plain path. The lookup's own status is replaced, and *factory is
// meant for use only after OK.
core::Status FindOrInvalid(std::string_view resolved, std::string_view shown, FileFactory** factory,
                           const Options& options) {
  if (FileFactory::Find(resolved, factory, options).ok()) return core::Status();
  return core::InvalidArgumentError(core::StrCat("FileFactory not found for file: ", shown));
}

template <typename Record>
core::Status StatAny(std::string_view path, Record* stat, const Options& options) {
  const std::string clean = CleanPath(path);
  FileFactory* factory = nullptr;
  core::Status status = FindOrInvalid(clean, clean, &factory, options);
  if (!status.ok()) return status;
  // The cleaned copy serves the lookup only. The factory gets the path as written, so a trailing
  // slash still reaches it.
  return factory->Stat(path, stat, options);
}

bool IsFactoryRoot(std::string_view path) {
  FileName name;
  name.Parse(path);
  return name.is_root_directory();
}

// The code of a status as its error-space payload gives it (the canonical code without one).
int PayloadCode(const core::Status& status) {
  return util::status_internal::ErrorSpacePayload::Retrieve(status).code;
}

// The message-set item type that a factory adds to a failed CreateDir when it has already
// created the parents itself.
constexpr uint64_t kCreateDirRecursedTypeId = 55478377;

// Splits a serialised message set into its items, each kept as its wire bytes with its type id.
bool SplitMessageSet(std::string_view bytes, std::vector<std::pair<uint64_t, std::string>>* items) {
  // Reads a base-128 varint, low seven bits first: 0x96 0x01 gives 22 + (1 << 7) = 150. It fails
  // when the input ends early or when a tenth byte still asks for more.
  auto read_varint = [&](size_t* at, uint64_t* value) {
    *value = 0;
    for (int shift = 0; *at < bytes.size() && shift < 64; shift += 7) {
      const uint8_t byte = static_cast<uint8_t>(bytes[(*at)++]);
      *value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  };
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t start = at;
    uint64_t tag = 0;
    if (!read_varint(&at, &tag) || tag != 0x0b) return false;  // group start of field 1
    uint64_t type_id = 0;
    // A tag is the field number shifted left by three plus the wire type: 0x10 is field 2 as a
    // varint, 0x1a is field 3 with a length. Field 3 is skipped, not decoded, and an unexpected
    // tag rejects the whole set.
    for (;;) {
      if (!read_varint(&at, &tag)) return false;
      if (tag == 0x0c) break;  // group end
      uint64_t value = 0;
      if (tag == 0x10) {
        if (!read_varint(&at, &type_id)) return false;
      } else if (tag == 0x1a) {
        // Compares with the bytes that remain, because at + value could wrap for a huge length.
        if (!read_varint(&at, &value) || value > bytes.size() - at) return false;
        at += value;
      } else {
        return false;
      }
    }
    // The kept bytes include both group tags, so items can be joined back into a valid set by
    // plain concatenation. An item without a type id is filed under 0.
    items->emplace_back(type_id, std::string(bytes.substr(start, at - start)));
  }
  return true;
}

// When the status carries the CreateDirRecursed marker: the status without it, in *stripped.
bool TakeCreateDirRecursed(const core::Status& status, core::Status* stripped) {
  // Each early false leaves *stripped alone, and the caller goes on with the original status. A
  // payload that cannot be split thus counts as unmarked, not as an error of its own.
  if (!util::HasPayload(status)) return false;
  std::string bytes;
  if (!util::MakePayloadsSet(status).SerializeToString(&bytes)) return false;
  std::vector<std::pair<uint64_t, std::string>> items;
  if (!SplitMessageSet(bytes, &items)) return false;
  std::string rest;
  bool found = false;
  for (const auto& [type_id, item] : items) {
    if (type_id == kCreateDirRecursedTypeId) {
      found = true;
    } else {
      // Other items are carried over byte for byte, so their types need not be known here.
      rest += item;
    }
  }
  if (!found) return false;
  msg::bridge::MessageSet remaining;
  (void)remaining.ParsePartialFromCord(core::Cord(rest));
  // The new status keeps the error space, code and message. When the marker was the only item,
  // nullptr is passed so that no empty payload is attached.
  const auto space_and_code = util::status_internal::ErrorSpacePayload::Retrieve(status);
  *stripped = util::MakeStatus(space_and_code.GetErrorSpace(), space_and_code.code,
                               status.message(), remaining.Empty() ? nullptr : &remaining);
  return true;
}

core::Status MayCreateDirInternal(FileFactory* factory, std::string_view path,
                                  const Options& options) {
  core::Status status = factory->CreateDir(path, options);
  // An existing path counts as success only if it is a directory; a file there gives
  // FAILED_PRECONDITION. This also covers a directory that someone else creates between a
  // NOT_FOUND and the retry.
  if (PayloadCode(status) == static_cast<int>(core::StatusCode::kAlreadyExists)) {
    return IsDirectory(path, options);
  }
  return status;
}

core::Status RecursivelyCreateDirInternal(FileFactory* factory, std::string_view path,
                                          const Options& options) {
  // The deepest directory is tried first, so existing parents cost no calls. With only /a present,
  // /a/b/c is not found, then /a/b is created, then /a/b/c is tried again.
  core::Status status = MayCreateDirInternal(factory, path, options);
  if (status.ok()) return status;
  core::Status stripped;
  // Must come before the NOT_FOUND test: the factory has already handled the parents, so climbing
  // would repeat its work. The marker is internal and is removed before the caller sees the
  // status.
  if (TakeCreateDirRecursed(status, &stripped)) return stripped;
  // The empty path ends the climb for relative paths, whose first component has no parent to
  // create.
  if (PayloadCode(status) == static_cast<int>(core::StatusCode::kNotFound) && !path.empty()) {
    core::Status parent = RecursivelyCreateDirInternal(factory, Dirname(path), options);
    if (!parent.ok()) return parent;
    // Tried once more and no further; a second NOT_FOUND goes to the caller.
    return MayCreateDirInternal(factory, path, options);
  }
  return status;
}

}  // namespace

core::Status Stat(std::string_view path, tech::file::StatProto* stat, const Options& options) {
  return StatAny(path, stat, options);
}

core::Status Stat(std::string_view path, FileStat* stat, const Options& options) {
  return StatAny(path, stat, options);
}

core::Status Exists(std::string_view path, const Options& options) {
  // Only the status of the stat matters here, so the caller's mask is overridden in a copy to ask
  // for no fields.
  Options stat_none = options;
  stat_none.mutable_stat()->set_statmask(tech::file::STAT_NONE);
  FileStat stat;
  return Stat(path, &stat, stat_none);
}

core::Status IsDirectory(std::string_view path, const Options& options) {
  if (IsFactoryRoot(path)) return core::Status();
  Options type_only = options;
  type_only.mutable_stat()->set_statmask(tech::file::STAT_FILE_TYPE);
  FileStat stat;
  core::Status status = Stat(path, &stat, type_only);
  if (!status.ok()) return status;
  // Tests the POSIX file type bits: mode 0x41ED (040755) masks to 0x4000, a directory, while
  // 0x81A4 (0100644) masks to 0x8000, a regular file.
  if ((stat.mode & 0xF000) == 0x4000) return core::Status();
  return core::FailedPreconditionError(core::StrCat(path, " exists, but is not a directory"));
}

core::Status Delete(std::string_view path, const Options& options) {
  FileFactory* factory = nullptr;
  core::Status status = FindOrInvalid(path, path, &factory, options);
  if (!status.ok()) return status;
  return factory->Delete(path, options);
}

core::Status CreateDir(std::string_view path, const Options& options) {
  if (path.empty()) return core::AlreadyExistsError("Current directory . already exists");
  const std::string clean = CleanPath(path);
  FileFactory* factory = nullptr;
  // The lookup and the root test see the cleaned path with a slash added, while the error text and
  // the factory get the path as the caller wrote it.
  core::Status status = FindOrInvalid(AddSlash(clean), path, &factory, options);
  if (!status.ok()) return status;
  if (clean == "." || IsFactoryRoot(AddSlash(clean))) {
    return core::AlreadyExistsError(
        core::StrCat("Path ", path, " is a file factory root directory"));
  }
  return factory->CreateDir(path, options);
}

core::Status RecursivelyCreateDir(std::string_view path, const Options& options) {
  if (path.empty()) return core::Status();
  const std::string clean = CleanPath(path);
  // The cases that CreateDir answers with ALREADY_EXISTS are success here, since the directory is
  // there already.
  if (clean == "." || IsFactoryRoot(AddSlash(clean))) return core::Status();
  FileFactory* factory = nullptr;
  core::Status status = FindOrInvalid(AddSlash(clean), clean, &factory, options);
  if (!status.ok()) return status;
  Options recursive = options;
  recursive.mutable_create_dir()->set_internal_recursive(true);
  // Passes the cleaned path, so each Dirname step removes a real component. One factory serves the
  // directory and its ancestors.
  return RecursivelyCreateDirInternal(factory, clean, recursive);
}

core::Status ForEachMatch(std::string_view pattern, const Options& options,
                          MatchCallback callback) {
  FileFactory* factory = nullptr;
  if (!FileFactory::Find(pattern, &factory, options).ok()) {
    return core::InvalidArgumentError(core::StrCat("FileFactory not found for pattern: ", pattern));
  }
  return factory->Match(pattern, std::move(callback), options);
}

core::Status MatchAndStat(std::string_view pattern,
                          std::vector<std::pair<std::string, FileStat>>* matches,
                          const Options& options) {
  // Remembers where the new entries begin: with two entries already present, only those from index
  // 2 on are sorted. Matches found before a failure are kept and sorted too.
  const size_t first = matches->size();
  core::Status status =
      ForEachMatch(pattern, options, [matches](std::string_view name, FileStat* stat, bool*) {
        // The callback may be given a null stat, which becomes a default FileStat.
        matches->emplace_back(std::string(name), stat == nullptr ? FileStat() : *stat);
      });
  std::sort(matches->begin() + static_cast<std::ptrdiff_t>(first), matches->end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return status;
}

core::Status GetSize(File* file, int64_t* size, const Options& options) {
  Options length_only = options;
  length_only.mutable_stat()->set_statmask(tech::file::STAT_LENGTH);
  FileStat stat;
  core::Status status = file->Stat(&stat, length_only);
  *size = status.ok() ? stat.length : -1;
  return status;
}

core::Status ReadFileToString(File* file, std::string* contents, const Options&) {
  contents->clear();
  const int64_t size = file->Size();
  if (size >= 1) {
    // Reserves only to grow, because before C++20 a smaller reserve could shrink the string that
    // clear() left with its capacity.
    if (contents->capacity() < static_cast<size_t>(size)) contents->reserve(size);
    core::Cord cord;
    core::Status status = file->Read(&cord, size, Defaults());
    // Whatever arrived is appended before the status is returned, so a read that ends early with
    // OUT_OF_RANGE leaves its bytes for GetContents to accept.
    core::AppendCordToString(cord, contents);
    return status;
  }
  char buffer[4096];
  // A size below 1 is not taken to mean empty: reading goes on until a read returns 0. On an error
  // the earlier chunks stay in *contents.
  for (;;) {
    const int64_t n = file->Read(buffer, sizeof(buffer));
    if (n == 0) return core::Status();
    if (n < 0) return core::UnknownError(core::StrCat("Failed to read chunk from ", file->filename()));
    contents->append(buffer, static_cast<size_t>(n));
  }
}

core::Status GetContents(std::string_view path, std::string* contents, const Options& options) {
  File* f = nullptr;
  core::Status status = Open(path, "r", &f, options);
  if (!status.ok()) return status;
  FileCloser closer(f, options);
  status = ReadFileToString(f, contents, options);
  // Reaching the end before the reported size is not a failure here; the shorter contents are the
  // result.
  if (core::IsOutOfRange(status)) return core::Status();
  return status;
}

core::Status WriteString(File* file, std::string_view data, const Options& options) {
  return file->Write(core::Cord(data), nullptr, options);
}

namespace {

// InternalCopyBytes sends type 0 with the start position, 1 with bytes read, 2 with a failed
// read's request, 3 with bytes written and 4 after a failed write or flush.
void Event(BandwidthLimit* limit, int type, int64_t value) {
  limit->AddEvent(static_cast<BandwidthLimitEvent::EventContext>(1),
                  static_cast<BandwidthLimitEvent::EventType>(type), value);
}

// Copies `length` bytes (-1: to the end) from the source's position, one chunk at a time, each
// written whole before the next is read; throttled by `limit` after every write.
core::Status InternalCopyBytes(File* from, File* to, int64_t length, BandwidthLimit* limit,
                               const Options& options) {
  int64_t start = 0;
  // The position is only reported to the limit, so a source that cannot tell it is still copied.
  if (!from->Tell(&start, options).ok()) start = 0;
  Event(limit, 0, start);
  limit->Throttle(0);
  const CopyOptions& copy = options.copy();
  CHECK(FLAGS_mbs_to_copy_at_a_time > 0)
      << "core::GetFlag(FLAGS_mbs_to_copy_at_a_time) > 0";
  const int64_t chunk = copy.buffer_size_bytes() > 0
                            ? copy.buffer_size_bytes()
                            : static_cast<int64_t>(FLAGS_mbs_to_copy_at_a_time) << 20;
  // The copy options win over the flag. With neither set, the maximum value keeps the flush below
  // from happening in practice.
  int64_t sync_interval = std::numeric_limits<int64_t>::max();
  if (copy.sync_interval_bytes() > 0) {
    sync_interval = copy.sync_interval_bytes();
  } else if (FLAGS_mbs_to_flush_at_a_time > 0) {
    sync_interval = static_cast<int64_t>(FLAGS_mbs_to_flush_at_a_time) << 20;
  }
  Options write_options = options;
  // The writes use the destination's token or none, so the source's credential is not sent to the
  // destination.
  if (copy.has_destination_credential_token()) {
    *write_options.mutable_credential_token() = copy.destination_credential_token();
  } else {
    write_options.clear_credential_token();
  }
  core::Cord buffer;
  int64_t read_total = 0, written_total = 0, last_sync = 0;
  bool at_end = false;
  for (;;) {
    // A known length ends the copy by bytes written, so length 0 returns before any read. With -1,
    // the end must have been seen and the buffer drained.
    if (length < 0 ? (at_end && buffer.empty()) : written_total >= length) return core::Status();
    if (!at_end) {
      // Bytes left over from a short write count against the chunk: with 1048576-byte chunks and
      // 48576 left, the next read asks for 1000000. The buffer thus stays within one chunk.
      int64_t want = chunk - static_cast<int64_t>(buffer.size());
      if (length >= 0) want = std::min(want, length - read_total);
      if (want >= 1) {
        const size_t before = buffer.size();
        core::Status status = from->Read(&buffer, want, options);
        const int64_t gained = static_cast<int64_t>(buffer.size() - before);
        if (!status.ok()) {
          // OUT_OF_RANGE means the end only when copying to the end; with a fixed length it is an
          // error. Bytes gained by that last read are still counted and written.
          if (length < 0 && core::IsOutOfRange(status)) {
            at_end = true;
          } else {
            Event(limit, 2, want);
            return status;
          }
        }
        read_total += gained;
        Event(limit, 1, gained);
      }
    }
    int64_t written = 0;
    const int64_t buffered = static_cast<int64_t>(buffer.size());
    core::Status status = to->Write(buffer, &written, write_options);
    if (!status.ok()) {
      Event(limit, 4, buffered);
      return status;
    }
    // Drops only what the write accepted; the rest stays at the front and goes first in the next
    // write.
    buffer.RemovePrefix(static_cast<size_t>(written));
    written_total += written;
    Event(limit, 3, written);
    // Strictly more than the interval is needed: with 8388608 and full 1048576-byte writes, the
    // eighth write does not flush and the ninth does.
    if (written_total - last_sync > sync_interval) {
      status = to->Flush(FromMachine());
      if (!status.ok()) {
        Event(limit, 4, length - written_total);
        return status;
      }
      last_sync = written_total;
    }
    limit->Throttle(written);
  }
}

}  // namespace

core::Status CopyBytesToEnd(File* from, File* to, BandwidthLimit* limit,
                            const Options& options) {
  if (from == nullptr) return core::InvalidArgumentError("from");
  if (to == nullptr) return core::InvalidArgumentError("to");
  // Declared outside the if so that the object `limit` points to lives until the copy returns.
  std::unique_ptr<bandwidthlimit::RateLimit> unlimited;
  if (limit == nullptr) {
    // Only the process-wide copy limit applies.
    unlimited = std::make_unique<bandwidthlimit::RateLimit>(0, bandwidthlimit::RateLimit::kPerCall,
                                                            false);
    limit = unlimited.get();
  }
  return InternalCopyBytes(from, to, -1, limit, options);
}

core::Status Copy(std::string_view from, std::string_view to, BandwidthLimit* limit,
                  const Options& options) {
  const CopyOptions& copy = options.copy();
  Options source_options = options;
  if (copy.has_source_open_file()) {
    *source_options.mutable_open_file() = copy.source_open_file();
  } else {
    source_options.clear_open_file();
  }
  source_options.clear_copy();
  File* source = nullptr;
  core::Status status = Open(from, "r", &source, source_options);
  if (!status.ok()) return status;

  Options destination_options = options;
  destination_options.clear_copy();
  if (copy.has_destination_credential_token()) {
    *destination_options.mutable_credential_token() = copy.destination_credential_token();
  } else {
    destination_options.clear_credential_token();
  }
  // Without overwrite or resume an existing destination is refused, and fail_if_exists refuses it
  // even when one of them is set.
  const bool must_not_exist = options.open_file().fail_if_exists() ||
                              (!copy.overwrite() && !copy.resume());
  if (must_not_exist) destination_options.mutable_open_file()->set_fail_if_exists(true);
  // The destination must stay writable during the copy, so the immutable mark is taken out of the
  // open and requested at close instead.
  if (destination_options.open_file().has_stat()) {
    destination_options.mutable_open_file()->mutable_stat()->clear_immutable();
  }
  // The source's copyable extended attributes go with the destination's open; a source that
  // cannot tell them is copied without.
  {
    Options attribute_options = source_options;
    attribute_options.mutable_stat()->add_extended_attributes_types(
        tech::file::kCopyableExtendedAttributesUrl);
    tech::file::StatProto source_stat;
    if (source->Stat(&source_stat, attribute_options).ok()) {
      for (const msg::Any& entry : source_stat.extended_attributes()) {
        *destination_options.mutable_open_file()->mutable_stat()->add_extended_attributes() =
            entry;
      }
    }
  }
  if (must_not_exist) {
    // Only NOT_FOUND lets the copy go on; another stat error is returned as it is. The open below
    // also carries fail_if_exists, for a file that appears in between.
    status = Exists(to, destination_options);
    if (!core::IsNotFound(status)) {
      (void)source->Close(source_options);
      if (status.ok()) {
        return core::AlreadyExistsError(core::StrCat("destination file ", to, " already exists"));
      }
      return status;
    }
  }
  File* destination = nullptr;
  // Overwrite wins when both options are set, so appending needs resume alone.
  const char* mode = copy.resume() && !copy.overwrite() ? "a" : "w";
  status = Open(to, mode, &destination, destination_options);
  if (!status.ok()) {
    (void)source->Close(source_options);
    return status;
  }
  bool copy_needed = true;
  if (copy.resume()) {
    int64_t position = 0;
    status = destination->Tell(&position, destination_options);
    if (status.ok() && position > 0) {
      // With 300 bytes already at the destination, the source skips to byte 300. A seek past its
      // end means there is nothing left to copy, which is success.
      status = source->Seek(position, source_options);
      if (core::IsOutOfRange(status)) {
        status = core::Status();
        copy_needed = false;
      }
    }
    // A failed Tell or Seek skips the copy but not the closes below, and its status is still
    // returned.
    if (!status.ok()) copy_needed = false;
  }
  // Takes the original options, because the chunk size, sync interval and destination token are
  // read from their copy part, which both derived sets have cleared.
  if (copy_needed) status = CopyBytesToEnd(source, destination, limit, options);
  (void)source->Close(source_options);
  if (options.open_file().stat().immutable()) {
    destination_options.mutable_close()->set_mutability(tech::file::CloseOptions::IMMUTABLE);
  }
  // A close can report a write that failed late, so its error becomes the result of an otherwise
  // good copy. After an earlier failure that first status is kept and the close error is added to
  // its text.
  core::Status closed = destination->Close(destination_options);
  if (!closed.ok()) {
    if (status.ok()) return closed;
    return util::Annotate(status, core::StrCat("failed to close destination: ",
                                               util::StatusToString(closed)));
  }
  return status;
}

}  // namespace file
