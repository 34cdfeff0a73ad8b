// libFuzzer target: any bytes as a suspended YouTube upload record, read by the storage's
// Deserialize through a content that hands them out in pieces (the first byte chooses the piece
// size), and as the "Range" value of a status query. A record that is accepted must rebuild a
// YouTube content whose saved record keeps every string but the token and, saved and read back
// again, settles on one text; a Range that is accepted
// must name a byte inside the video, the one after the decimal number at its end.
// Start from fuzz/corpus/youtube (a saved record, a record split by a NUL, Range values).
#include "storage/youtube/youtube.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/utf8_reference.h"
#include "json/json.h"
#include "storage/storage_manager.h"
#include "storage/storage_result.h"
#include "storage/youtube/upload_answer.h"
#include "tests/support/json_malloc.h"

namespace {

namespace as = AbstractStorage;

// Hands out its bytes in pieces of at most `piece`; keeps what is written.
class PieceContent : public as::Content {
 public:
  PieceContent(std::string data, int piece)
      : as::Content(as::string("fuzz:/record")), data(std::move(data)), m_piece(piece) {}
  uint64_t GetCapability() const override { return 0; }
  int GetStat(as::Stat*) const override { return 0; }
  as::ServiceType GetService() const override { return as::ServiceType(9); }
  int Open(int flags, unsigned short) override {
    if (flags != 0) data.clear();
    m_offset = 0;
    return 0;
  }
  int Close() override { return 0; }
  int Read(void* buffer, int size, int* got) override {
    size_t n = std::min({size_t(size), size_t(m_piece), data.size() - m_offset});
    std::memcpy(buffer, data.data() + m_offset, n);
    m_offset += n;
    *got = int(n);
    return 0;
  }
  int Write(const void* buffer, int size, int* written) override {
    data.append(static_cast<const char*>(buffer), size_t(size));
    *written = size;
    return 0;
  }
  int SeekByte(long long, int, long long*) override { return 0; }
  int SeekTime(long long, long long*) override { return 0; }
  int Flush() override { return 0; }
  int Remove() override { return 0; }

  std::string data;

 private:
  int m_piece;
  size_t m_offset = 0;
};

bool Init() {
  as::StorageManager::GetInstance();
  return quvtest::InitJsonWithMalloc();
}

void CheckRange(std::string_view value, uint32_t length) {
  int64_t offset = -7;
  if (!as::youtube::ResumeOffset(value, length, &offset)) {
    if (offset != -7) abort();
    return;
  }
  if (offset < 1 || offset >= int64_t(length)) abort();
  size_t dash = value.rfind('-');
  std::string_view digits = dash == std::string_view::npos ? value : value.substr(dash + 1);
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  if (digits != std::to_string(offset - 1)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Init();
  if (!ready) abort();
  if (size < 1) return 0;
  int piece = 1 + data[0] % 64;
  if (data[0] & 0x80) piece = 511;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  // The same bytes as a Range, against a few video lengths (one taken from the input).
  uint32_t length = 0;
  if (size >= 5) std::memcpy(&length, data + 1, 4);
  for (uint32_t l : {0u, 1u, 1048576u, 0x7FFFFFFFu, length}) CheckRange(text, l);

  as::YoutubeStorage storage(as::string("youtube:"));
  auto source = std::make_shared<PieceContent>(text, piece);
  std::shared_ptr<as::Item> out;
  int result = storage.Deserialize(source, &out);
  if (result != 0) {
    if (out) abort();
    return 0;
  }
  auto content = std::dynamic_pointer_cast<as::YoutubeContent>(out);
  if (!content || !content->GetPathName().empty() || content->completed()) abort();
  // Saved and rebuilt, the upload is the same; saved again, the same text.
  auto saved = std::make_shared<PieceContent>("", 511);
  int written = storage.Serialize(saved, content);
  if (written != 0) {
    // Only a record too long to be read back is refused.
    if (written != as::kStorageErrNotImplemented) abort();
    return 0;
  }
  // The token never goes into a record.
  quv::Json::Value record;
  if (quv::Json::Parser::parse(record, saved->data.data(), unsigned(saved->data.size())) != 0) {
    abort();
  }
  const quv::Json::Value& metadata = record["metadata"];
  if (metadata.getType() != quv::Json::kObject || metadata.getObject().contains("access_token")) {
    abort();
  }
  // Every string of the record's metadata but the token comes back as it was, as UTF-8 (each
  // ill-formed piece U+FFFD); keys that become one key in UTF-8 are read back as one member.
  quv::Json::Value original;
  if (quv::Json::Parser::parse(original, text.data(), unsigned(text.size())) == 0 &&
      original["metadata"].getType() == quv::Json::kObject) {
    std::map<std::string, int> keys;
    for (const quv::Json::Member& m : original["metadata"].getObject()) {
      ++keys[quvfuzz::Utf8Replaced(std::string_view(m.first))];
    }
    for (const quv::Json::Member& m : original["metadata"].getObject()) {
      if (m.first == "access_token" || m.second.getType() != quv::Json::kString) continue;
      const std::string key = quvfuzz::Utf8Replaced(std::string_view(m.first));
      if (keys[key] > 1) continue;
      const quv::Json::Member* kept = metadata.getObject().find(key);
      if (kept == metadata.getObject().end() || kept->second.getType() != quv::Json::kString ||
          std::string_view(kept->second.getString()) !=
              quvfuzz::Utf8Replaced(std::string_view(m.second.getString()))) {
        abort();
      }
    }
  }
  // Saved, rebuilt and saved again, the record settles: the third text is the second (numbers
  // take the writer's form on the first pass).
  std::shared_ptr<as::Item> again;
  if (storage.Deserialize(saved, &again) != 0) abort();
  auto second = std::make_shared<PieceContent>("", 511);
  if (storage.Serialize(second, again) != 0) abort();
  std::shared_ptr<as::Item> third_item;
  if (storage.Deserialize(second, &third_item) != 0) abort();
  auto third = std::make_shared<PieceContent>("", 511);
  if (storage.Serialize(third, third_item) != 0 || third->data != second->data) abort();
  return 0;
}
