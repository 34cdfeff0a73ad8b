/*
 * Local file contents. Each file-system call is preceded by a check that the path is confined to
 * the local roots. File access goes through a mox::File, with Open deciding the flags and the
 * mode; Read, Write, Seek and Flush use the opened file, so Open has to come first. The extension
 * and the MIME types are derived from the path and refreshed when the path changes. Close, Remove
 * and Rename report to the storage manager only after the file-system step succeeds, and Close
 * reads the flags that Open saved in m_openArg.
 */
#include <string>

#include "mox/file.h"
#include "platform/errno.h"
#include "storage/local_path.h"
#include "storage/local_record.h"
#include "storage/local_storage.h"
#include "storage/metadata/metadata.h"
#include "storage/metadata/metadata_reader_writer.h"
#include "storage/storage_manager.h"
#include "storage/storage_result.h"

namespace AbstractStorage {
namespace {

namespace mrw = quvMetadataReaderWriter;

// Either write bit counts as write access: in Open it enables the link-free open, and in Close it
// triggers the write-close notification.
constexpr unsigned kWriteAccess = platform::kOpenWriteOnly | platform::kOpenReadWrite;

std::string Plain(const string& s) {
  return std::string(s.data(), s.size());
}

}  // namespace

LocalContent::LocalContent(const string& path) : Content(path) {
  // An empty path gets no extension and no MIME types.
  if (m_path.empty()) return;
  m_extension = GetExtension(m_path);
  refill_mime_types(m_path);
}

LocalContent::~LocalContent() = default;

void LocalContent::refill_mime_types(const string& path) {
  mrw::MimeTypeArray types;
  // getMimeType looks only at the path string, and its result replaces the whole list.
  mrw::getMimeType(Plain(path), types);
  m_mimeTypes.assign(types.begin(), types.end());
}

int LocalContent::writeExternal(std::shared_ptr<Content> target) {
  // The record of a content includes its extension; the folder's record passes null there.
  return WriteLocalRecord(target, FormatLocalRecord(GetService(), GetType(), m_path, &m_extension));
}

int LocalContent::readExternal(std::shared_ptr<Content> source) {
  LocalRecord record;
  int result = ReadLocalItemRecord(source, kItemContent, &record);
  // The record's path and extension replace the item's own; the MIME types are recomputed from the
  // new path, not read from the record.
  if (result != 0) return result;
  m_path = record.path;
  m_extension = record.extension;
  refill_mime_types(m_path);
  return kStorageOk;
}

int LocalContent::ParseMetadata(Metadata* wanted, Metadata* result) {
  // A null `wanted` is replaced by a fresh, empty Metadata. On success the MIME list becomes the
  // single type the reader reported.
  if (result == nullptr || !ConfineLocalPath(m_path, nullptr)) return kStorageErrInvalid;
  Metadata everything;
  int rc = mrw::readMetadata(Plain(m_path), wanted != nullptr ? *wanted : everything, 0, *result);
  if (rc == 0) m_mimeTypes.assign(1, uint32_t(result->mimeType));
  return rc;
}

int LocalContent::GetStat(Stat* out) const {
  if (out == nullptr || !ConfineLocalPath(m_path, nullptr)) return kStorageErrInvalid;
  mox::LocalFileStat status;
  int result = mox::LocalFile::Getstat(m_path.c_str(), &status);
  if (result != 0) return result;
  FillLocalStat(status, out);
  return kStorageOk;
}

int LocalContent::Rename(const string& newPath) {
  string root, target;
  // The new path has to be confined under the same root as the old one, and the confined form
  // `target` is what gets renamed and stored.
  if (!ConfineLocalPath(m_path, nullptr, &root) || !ConfineLocalPath(newPath, root, &target)) {
    return kStorageErrInvalid;
  }
  int result = mox::LocalFile::RenameFile(m_path.c_str(), target.c_str());
  // Only a negative result counts as a failure here.
  if (result < 0) return result;
  string extension = GetExtension(target);
  // The MIME types are recomputed only when the extension changes, so a rename within one
  // extension keeps the types, even those set by ParseMetadata.
  if (extension != m_extension) {
    refill_mime_types(target);
    m_extension = extension;
  }
  // The base class sends the remove and create notifications and takes the new path.
  return Content::Rename(target);
}

int LocalContent::Open(int flags, unsigned short mode) {
  if (!ConfineLocalPath(m_path, nullptr)) return kStorageErrInvalid;
  // A file written, made or emptied is reached without following a link, in a folder that is not
  // the daemon's own only a file of its own is, and one it makes is writable by nobody else, as
  // the usual umask (022) made it (platform/beneath.h).
  unsigned open = unsigned(flags);
  // Example of the mode: a create with mode 0666 becomes 0644 once the group and other write bits
  // are cleared. A read-only open keeps both the flags and the mode unchanged.
  if ((open & (kWriteAccess | platform::kOpenCreate | platform::kOpenTruncate)) != 0) {
    open |= platform::kOpenNoFollow;
    mode &= static_cast<unsigned short>(~0022u);
  }
  // The open arguments are kept in a member so that Close can later test the flags this open used.
  m_openArg = mox::File::OpenArg{1, m_path.c_str(), open, mode};
  return m_file.Open(&m_openArg);
}

int LocalContent::Close() {
  int result = m_file.Close();
  if (result != 0) return result;
  // Creation is announced for any open that had the create flag, and a write-close for any
  // write-access open, but only when the close itself succeeded.
  if (m_openArg.flags & platform::kOpenCreate) {
    StorageManager::GetInstance()->NotifyCreate(m_path, false);
  }
  if (m_openArg.flags & kWriteAccess) StorageManager::GetInstance()->NotifyWriteClose(m_path);
  return kStorageOk;
}

int LocalContent::Read(void* buffer, int size, int* got) {
  // *got is zeroed first, so an early failure reports zero bytes read.
  if (got != nullptr) *got = 0;
  // A negative size would reach the system call as a huge unsigned count.
  if (size < 0 || (buffer == nullptr && size > 0)) return kStorageErrInvalid;
  int n = m_file.Read(buffer, unsigned(size));
  if (got != nullptr) *got = n;
  // A read of 0 bytes returns 0, the same as kStorageOk, with *got set to 0; a negative count is
  // returned as the error.
  return n > 0 ? kStorageOk : n;
}

int LocalContent::Write(const void* buffer, int size, int* written) {
  if (written != nullptr) *written = 0;
  if (size < 0 || (buffer == nullptr && size > 0)) return kStorageErrInvalid;
  int n = m_file.Write(buffer, unsigned(size));
  if (written != nullptr) *written = n;
  // A short write still returns kStorageOk, and the caller learns the real count from *written.
  return n < 0 ? n : kStorageOk;
}

int LocalContent::SeekByte(long long offset, int whence, long long* position) {
  int64_t p = m_file.Seek(offset, whence);
  if (position != nullptr) *position = p;
  // A negative position becomes the result through its low 32 bits, so a small negative code such
  // as -5 comes back as -5, and *position receives it too.
  return p < 0 ? int(uint32_t(uint64_t(p))) : kStorageOk;
}

int LocalContent::SeekTime(long long, long long*) {
  return kStorageErrNotImplemented;
}

int LocalContent::Flush() {
  return m_file.Flush();
}

int LocalContent::Remove() {
  if (!ConfineLocalPath(m_path, nullptr)) return kStorageErrInvalid;
  int result = mox::LocalFile::RemoveFile(m_path.c_str());
  if (result != 0) return result;
  // The removal is announced only after the file is gone; the removal is not recursive.
  StorageManager::GetInstance()->NotifyRemove(m_path, false);
  return kStorageOk;
}

}  // namespace AbstractStorage
