// libFuzzer target: any bytes as the text of a local item record. The first byte chooses the
// piece size in which a content hands the rest out. Whatever the reader accepts must be no larger
// than a record may be and must come back field for field from the text that the writer makes of
// it; whatever Deserialize and readExternal accept must be a local item of the recorded kind whose
// path lies under a local root without a dot component; what they refuse must change nothing.
// Start from fuzz/corpus/local_record (a content record, a folder record read in whole pieces, a
// record split at blanks).
#include "storage/local_record.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "storage/local_path.h"
#include "storage/local_storage.h"
#include "storage/metadata/metadata_reader_writer.h"
#include "storage/storage_manager.h"

namespace {

namespace as = AbstractStorage;

class PieceContent : public as::Content {
 public:
  PieceContent(const uint8_t* data, size_t size, int piece)
      : as::Content(as::string("fuzz:/record")), m_data(data), m_size(size), m_piece(piece) {}
  uint64_t GetCapability() const override { return 0; }
  int GetStat(as::Stat*) const override { return 0; }
  as::ServiceType GetService() const override { return as::ServiceType(9); }
  int Open(int, unsigned short) override {
    m_offset = 0;
    return 0;
  }
  int Close() override { return 0; }
  int Read(void* buffer, int size, int* got) override {
    size_t n = std::min({size_t(size), size_t(m_piece), m_size - m_offset});
    std::memcpy(buffer, m_data + m_offset, n);
    m_offset += n;
    *got = int(n);
    return 0;
  }
  int Write(const void*, int, int*) override { return -1; }
  int SeekByte(long long, int, long long*) override { return 0; }
  int SeekTime(long long, long long*) override { return 0; }
  int Flush() override { return 0; }
  int Remove() override { return 0; }

 private:
  const uint8_t* m_data;
  size_t m_size;
  int m_piece;
  size_t m_offset = 0;
};

bool HasBlank(const as::string& s) {
  return s.find_first_of(" \t\n\v\f\r") != as::string::npos;
}

// Under a local root, normalised, no dot component.
bool Confined(const as::string& path) {
  as::string normal;
  return as::ConfineLocalPath(path, &normal) && normal == path;
}

bool Init() {
  // The manager over the built-in allocator, and the metadata library for the mime types.
  as::StorageManager::GetInstance();
  return quvMetadataReaderWriter::initialize() == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Init();
  if (!ready || size == 0) return 0;
  int piece = 1 + data[0] % 64;
  if (data[0] & 0x80) piece = as::kRecordReadPiece;
  ++data;
  --size;

  as::LocalRecord record;
  if (as::ParseLocalRecord(reinterpret_cast<const char*>(data), size, &record)) {
    if (size > as::kRecordMaxSize) std::abort();
    if (record.magic.empty() || HasBlank(record.magic) || HasBlank(record.path) ||
        HasBlank(record.extension)) {
      std::abort();
    }
    // The writer's text of what was read is read back as the same fields (the extension line is
    // written only for a content, and an empty field is no token).
    if (!record.path.empty()) {
      as::string text = record.magic + "\n";
      text += std::to_string(record.service).c_str();
      text += "\n";
      text += std::to_string(record.type).c_str();
      text += "\n" + record.path + "\n" + record.extension + "\n";
      as::LocalRecord again;
      // The writer's text may be longer than the input (a fifth line added); past the limit the
      // reader refuses it, as it should.
      bool fits = text.size() <= as::kRecordMaxSize;
      if (fits != as::ParseLocalRecord(text.data(), text.size(), &again)) std::abort();
      if (fits && (again.magic != record.magic || again.service != record.service ||
                   again.type != record.type || again.path != record.path ||
                   again.extension != record.extension)) {
        std::abort();
      }
    }
  }

  auto source = std::make_shared<PieceContent>(data, size, piece);
  as::LocalStorage storage(as::string("/user"));
  std::shared_ptr<as::Item> out;
  int result = storage.Deserialize(source, &out);
  if (result == 0) {
    if (!out || out->GetService() != as::kServiceLocal) std::abort();
    as::string path = out->GetPathName();
    if (out->GetType() == as::kItemFolder) {
      if (path.empty() || path.back() != '/') std::abort();
      path.pop_back();
    } else if (out->GetType() != as::kItemContent) {
      std::abort();
    }
    if (!Confined(path)) std::abort();
  } else if (out) {
    std::abort();
  }

  as::LocalContent content(as::string("/user/before.jpg"));
  if (content.readExternal(source) != 0) {
    if (content.GetPathName() != "/user/before.jpg") std::abort();
  } else if (!Confined(content.GetPathName())) {
    std::abort();
  }
  as::LocalFolder folder(as::string("/hostfs/before"));
  if (folder.readExternal(source) != 0 && folder.GetPathName() != "/hostfs/before/") std::abort();
  return 0;
}
