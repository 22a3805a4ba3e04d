/*
 * Bridges sources that copy bytes out to readers that take pointers to chunks. Next serves a
 * backed-up tail before it reads the source again into the one buffer, which overwrites the chunk
 * given out before. position_ counts bytes taken from the source, so BackUp changes only
 * backup_bytes_ and ByteCount follows from both.
 */
#include "msg/io/copying_input_stream.h"

#include <algorithm>

#include "core/log/check.h"

namespace msg {
namespace io {
namespace {
constexpr int kDefaultBlockSize = 8192;
constexpr int kSkipBufferSize = 4096;
}  // namespace

// Discards in pieces of up to 4096 bytes, so 10000 is asked for as 4096, 4096 and 1808 when the
// reads come back full.
int CopyingInputStream::Skip(int count) {
  char junk[kSkipBufferSize];
  int skipped = 0;
  while (skipped < count) {
    const int bytes = Read(junk, std::min(count - skipped, kSkipBufferSize));
    if (bytes <= 0) break;  // end or error
    skipped += bytes;
  }
  return skipped;
}

CopyingInputStreamAdaptor::CopyingInputStreamAdaptor(CopyingInputStream* copying_stream,
                                                     int block_size)
    : copying_stream_(copying_stream),
      buffer_size_(block_size > 0 ? block_size : kDefaultBlockSize) {}

CopyingInputStreamAdaptor::~CopyingInputStreamAdaptor() {
  if (owns_copying_stream_) delete copying_stream_;
}

bool CopyingInputStreamAdaptor::Next(const void** data, int* size) {
  if (failed_) return false;
  // Also allocates anew after an end freed the buffer, since only a negative Read is sticky.
  if (buffer_ == nullptr) buffer_.reset(new uint8_t[buffer_size_]);

  if (backup_bytes_ > 0) {
    *data = buffer_.get() + buffer_used_ - backup_bytes_;
    *size = backup_bytes_;
    backup_bytes_ = 0;
    return true;
  }

  buffer_used_ = copying_stream_->Read(buffer_.get(), buffer_size_);
  if (buffer_used_ > 0) {
    position_ += buffer_used_;
    *data = buffer_.get();
    *size = buffer_used_;
    return true;
  }
  if (buffer_used_ < 0) failed_ = true;
  CHECK_EQ(backup_bytes_, 0);
  buffer_used_ = 0;
  FreeBuffer();
  return false;
}

void CopyingInputStreamAdaptor::BackUp(int count) {
  CHECK(backup_bytes_ == 0 && buffer_.get() != NULL)
      << " BackUp() can only be called after Next().";
  CHECK_LE(count, buffer_used_)
      << " Can't back up over more bytes than were returned by the last call to Next().";
  CHECK_GE(count, 0) << " Parameter to BackUp() can't be negative.";
  backup_bytes_ = count;
}

bool CopyingInputStreamAdaptor::Skip(int count) {
  CHECK_GE(count, 0);
  if (failed_) return false;
  if (backup_bytes_ >= count) {
    backup_bytes_ -= count;
    return true;
  }
  // With 30 bytes backed up, Skip(100) asks the source for 70, and position_ grows by 70 because
  // the 30 were counted when read.
  const int wanted = count - backup_bytes_;
  backup_bytes_ = 0;
  const int skipped = copying_stream_->Skip(wanted);
  position_ += skipped;
  return skipped == wanted;
}

}  // namespace io
}  // namespace msg
