#include "pyrk/base/obr_pdb_store.h"

#include <sys/stat.h>

#include <cstring>

#include "core/quv_kernel.h"
#include "mox/dir.h"
#include "platform/durable.h"
#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

// A platform error number from platform/durable as a kernel-family code.
int Durable(int e) {
  return e == 0 ? 0 : quvKernelError(e);
}

// Writes all of [data, data + size) at the descriptor's position: 0, kObrErrShortIo when the
// file system takes no more, or the write's error.
int WriteAll(int fd, const unsigned char* data, unsigned size) {
  while (size > 0) {
    int n = quvKernelWrite(fd, data, size);
    if (n < 0) return n;
    if (n == 0) return kObrErrShortIo;
    data += n;
    size -= unsigned(n);
  }
  return 0;
}

// fsync, then close whatever the sync gave: the first failure.
int SyncAndClose(int fd) {
  int rc = Durable(platform::durable::SyncFile(fd));
  int closed = Durable(platform::durable::Close(fd));
  return rc != 0 ? rc : closed;
}

}  // namespace

ObrPdbStore::ObrPdbStore(const char* folder) {
  m_folder[0] = '\0';
  m_path[0] = '\0';
  if (folder && std::strlen(folder) <= kMaxFolder) {
    std::strcpy(m_folder, folder);
    m_valid = true;
  }
}

int ObrPdbStore::probe() {
  if (!m_valid) return kObrErrInvalidArgument;
  m_flag = exists(flagPath());
  return 0;
}

const char* ObrPdbStore::path(const char* name) {
  if (!m_valid) return nullptr;
  std::strcpy(m_path, m_folder);
  std::strcat(m_path, name);
  return m_path;
}

bool ObrPdbStore::exists(const char* path) {
  return mox::Dir::IsExist(path);
}

int ObrPdbStore::readCurrent(ObrBuffer& image) {
  if (!m_valid) return kObrErrInvalidArgument;
  return readCopy(currentPath(), image);
}

int ObrPdbStore::readOther(ObrBuffer& image) {
  if (!m_valid) return kObrErrInvalidArgument;
  return readCopy(scratchPath(), image);
}

int ObrPdbStore::readCopy(const char* path, ObrBuffer& image) {
  int fd = ObrOpenBeneath(path, kObrOpenReadOnly, kObrFileMode);
  if (fd < 0) return fd;
  struct stat st;
  int rc = quvKernelFstat(fd, &st);
  ObrBuffer copy;
  if (rc == 0 && (uint64_t(st.st_size) > 0xFFFFFFFFu || copy.resize(unsigned(st.st_size)) != 0)) {
    rc = kObrErrNoMemory;
  }
  unsigned got = 0;
  while (rc == 0 && got < copy.size()) {
    int n = quvKernelRead(fd, copy.begin() + got, copy.size() - got);
    if (n < 0) rc = kObrErrShortIo;
    if (n <= 0) break;
    got += unsigned(n);
  }
  quvKernelClose(fd);
  if (rc != 0) return rc;
  // A copy that ended early (changed from outside) is taken as far as it goes.
  if (got < copy.size() && copy.resize(got) != 0) return kObrErrNoMemory;
  image.swap(copy);
  return 0;
}

int ObrPdbStore::openScratch(bool& fresh) {
  if (!m_valid) return kObrErrInvalidArgument;
  const char* scratch = scratchPath();
  // Written over in place, its entry stays as the last folder sync left it. The open for writing
  // takes only the daemon's own file (regular, one link, its user's, writable by nobody else:
  // platform/beneath.h).
  int fd = ObrOpenBeneath(scratch, kObrOpenReadWrite, kObrFileMode);
  if (fd >= 0) {
    fresh = false;
    return fd;
  }
  // Missing, or not a file of ours: never written through, but replaced.
  fresh = true;
  return ObrCreateBeneath(scratch, kObrOpenReadWrite, 0);
}

int ObrPdbStore::commit(const ObrBuffer& image, const char* parent) {
  if (!m_valid) return kObrErrInvalidArgument;
  bool fresh = false;
  int fd = openScratch(fresh);
  if (fd < 0) return fd;
  // Over the old bytes, then cut to the image's length: blocks the file has already are written
  // again rather than freed and taken anew, which keeps the sync short.
  int rc = WriteAll(fd, image.begin(), image.size());
  if (rc == 0) rc = quvKernelFtruncate(fd, image.size());
  if (rc != 0) {
    platform::durable::Close(fd);
    return rc;
  }
  return commitWritten(fd, fresh, parent);
}

int ObrPdbStore::commitWritten(int fd, bool fresh, const char* parent) {
  if (!m_valid) {
    platform::durable::Close(fd);
    return kObrErrInvalidArgument;
  }
  int rc = SyncAndClose(fd);
  if (rc == 0 && fresh) rc = Durable(platform::durable::SyncDir(m_folder));
  if (rc != 0) return rc;

  rc = switchCopies();
  if (rc == 0 && parent) rc = Durable(platform::durable::SyncDir(parent));
  return rc;
}

int ObrPdbStore::switchCopies() {
  int rc = m_flag ? platform::durable::Unlink(flagPath())
                  : platform::durable::CreateEmpty(flagPath(), kObrFileMode);
  if (rc != 0) return Durable(rc);
  m_flag = !m_flag;
  return Durable(platform::durable::SyncDir(m_folder));
}

int ObrPdbStore::restoreOther() {
  if (!m_valid) return kObrErrInvalidArgument;
  int fd = ObrOpenBeneath(scratchPath(), kObrOpenReadOnly, kObrFileMode);
  if (fd < 0) return fd;
  int rc = SyncAndClose(fd);
  if (rc == 0) rc = Durable(platform::durable::SyncDir(m_folder));
  if (rc != 0) return rc;
  return switchCopies();
}

}  // namespace obr
