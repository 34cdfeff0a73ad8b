// The built-in CA list reader: certificates of chosen issuer groups read from the list file at
// the places its table gives, each checked against its SHA-1 digest. Nothing is cached: every
// call reads the files again.
#include <cerrno>
#include <cstring>

#include "core/hash/quv_hash.h"
#include "core/quv_kernel.h"
#include "mox/file.h"
#include "ssl/ca_list_format.h"
#include "ssl/ssl_internal.h"

namespace {

using quv::ssl::CaEntry;
using quv::ssl::CaGroup;
using quv::ssl::CaTable;

// A failure of the framework's files (-1 and the platform's errno) as a kernel-family code.
int32_t FileError(int rc) {
  if (rc >= 0) return 0;
  if (rc != -1) return rc;  // the framework's own code
  return errno > 0 ? kQuvKernelErrorBase | errno : kQuvKernelErrorIo;
}

int32_t OpenRead(mox::LocalFile* file, const char* path) {
  mox::File::OpenArg arg{1, path, 0, 0};
  return FileError(file->Open(&arg));
}

// Reads exactly `length` bytes; a file that ends sooner leaves *got short.
int32_t ReadFully(mox::LocalFile* file, void* buffer, uint32_t length, uint32_t* got) {
  *got = 0;
  while (*got < length) {
    int n = file->Read(static_cast<char*>(buffer) + *got, length - *got);
    if (n < 0) return FileError(n);
    if (n == 0) break;
    *got += uint32_t(n);
  }
  return 0;
}

int32_t ReadTable(CaTable* table) {
  mox::LocalFile file;
  if (int32_t rc = OpenRead(&file, quv::ssl::kCaTablePath); rc != 0) return rc;
  // On the stack: a search reads the table once per certificate it looks at.
  char text[quv::ssl::kCaTableMaxBytes + 1];  // one more shows a longer file
  uint32_t got = 0;
  int32_t rc = ReadFully(&file, text, sizeof text, &got);
  file.Close();
  if (rc == 0 && (got == sizeof text || !quv::ssl::ParseCaTable({text, got}, table)))
    rc = kQuvSslErrorInconsistent;
  return rc;
}

constexpr size_t kNodeAlign = alignof(QuvSslPemNode);

// A certificate's room in the caller's buffer: its text with a NUL, padded so that the node
// after it is aligned, and the node.
size_t RoomOf(uint32_t length) {
  return (size_t(length) + 1 + kNodeAlign - 1) / kNodeAlign * kNodeAlign + sizeof(QuvSslPemNode);
}

// Reads one certificate text into `at` (room already checked) and checks its digest.
int32_t ReadEntry(mox::LocalFile* file, const CaEntry& entry, char* at) {
  if (file->Seek(entry.offset, 0) != int64_t(entry.offset)) return FileError(-1);
  uint32_t got = 0;
  if (int32_t rc = ReadFully(file, at, entry.length, &got); rc != 0) return rc;
  at[got] = '\0';
  uint8_t digest[kQuvSha1DigestSize];
  if (int32_t rc = quvSha1Digest(at, got, digest); rc != 0) return rc;
  // A text cut short by the end of the file cannot match either.
  if (got != entry.length || std::memcmp(digest, entry.sha1, sizeof digest) != 0)
    return kQuvSslErrorInvalidArgument;
  return 0;
}

}  // namespace

int32_t _quvSslLoadCertFromFlash(int group, int mask, QuvSslPemNode** list, char* buffer,
                                 int bufferSize, int* used) {
  const bool fill = list != nullptr && buffer != nullptr;
  if (used) *used = 0;
  if (group < 0 || group > quv::ssl::kCaGroupMax) return kQuvSslErrorNoCertificate;
  uint32_t bits = uint32_t(mask);
  if (group != 0) {
    const CaGroup* row = quv::ssl::FindCaGroup(group);
    if (row == nullptr) return kQuvSslErrorNoCertificate;
    if (mask == -1) bits = row->defaultMask(group);
    if (!row->evalFlag(group, bits, row->allowedMask)) return kQuvSslErrorNoCertificate;
  }
  // The nodes hold pointers: on this processor they need the buffer aligned for them.
  if (fill && (reinterpret_cast<uintptr_t>(buffer) % kNodeAlign != 0 || bufferSize < 0))
    return kQuvSslErrorInvalidArgument;
  CaTable table;
  if (int32_t rc = ReadTable(&table); rc != 0) return rc;
  if (fill) *list = nullptr;

  QuvSslPemNode** tail = list;
  size_t room = 0;
  int count = 0;
  for (int g = 0; g < quv::ssl::kCaGroupMax; ++g) {
    const CaGroup& row = quv::ssl::CaGroups()[g];
    if (!row.evalIssuer(group) && row.group != group) continue;
    mox::LocalFile file;
    if (int32_t rc = OpenRead(&file, quv::ssl::kCaListPath); rc != 0) return rc;
    for (int i = 0; i < table.count; ++i) {
      const CaEntry& entry = table.entries[i];
      if (entry.group != row.group || (entry.bit & bits) == 0) continue;
      size_t need = RoomOf(entry.length);
      if (fill) {
        if (size_t(bufferSize) - room < need) {
          file.Close();
          return kQuvSslErrorNoMemory;
        }
        char* text = buffer + room;
        if (int32_t rc = ReadEntry(&file, entry, text); rc != 0) {
          file.Close();
          return rc;
        }
        auto* node = reinterpret_cast<QuvSslPemNode*>(buffer + room + need - sizeof(QuvSslPemNode));
        node->text = text;
        node->next = nullptr;
        *tail = node;
        tail = &node->next;
      }
      room += need;
      ++count;
    }
    file.Close();
  }
  if (used) *used = int(room);
  return count;
}

int32_t _quvSslCaListPresentBits(uint32_t present[15]) {
  CaTable table;
  if (int32_t rc = ReadTable(&table); rc != 0) return rc;
  for (int g = 0; g <= quv::ssl::kCaGroupMax; ++g) present[g] = 0;
  for (int i = 0; i < table.count; ++i) present[table.entries[i].group] |= table.entries[i].bit;
  return 0;
}

int32_t quvSslLoadRootCACert(int group, int mask, QuvSslPemNode** list, char* buffer,
                             int bufferSize, int* used) {
  return _quvSslLoadCertFromFlash(group, mask, list, buffer, bufferSize, used);
}
