// libFuzzer target: any bytes as the parameter file of an upload task (JSON: an object whose
// "meta" array holds objects with the optional strings "title", "description" and "album_id"),
// read by the upload act as a run reads it, for all fields and for the description only. A file
// that is taken gives one record per element of "meta", each text the member's string or empty;
// a file that is refused gives no records and the error the act documents. The text is parsed in
// the act's transfer buffer, whose bytes past the file's length would complete a cut text, so a
// parse that reads past that length tells; a file longer than the buffer is refused whatever it
// holds (start with -max_len above 65,536: the corpus holds a file of that length and one byte
// more).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/fuzz_env.h"
#include "json/json.h"
#include "pyrk/acts/obr_act_up_storage.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_event_broadcaster.h"
#include "pyrk/tasks/obr_task_upload.h"
#include "tests/support/json_malloc.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

constexpr char kFile[] = "/upload_param.json";
constexpr int kParseError = int(0x80990077u);

using Records = std::unique_ptr<obr::ObrActUpStorage::ObrActUploadMetadata[]>;

// The act's reading of the parameter file, without a run.
class Reader : public obr::ObrActUpStorage {
 public:
  using Fields = MetaFields;
  explicit Reader(obr::ObrTask& task) : ObrActUpStorage(task, AbstractStorage::ServiceType(1)) {
    Check(m_buffer.resize(kPieceSize) == 0);
  }
  // `size` is the file's length: the buffer holds "\"}]}" over and over from there on, which
  // completes a text cut inside a string of an element, so a parse that read past the length
  // would take a file that is refused.
  int read(Records& records, unsigned& count, Fields fields, int parseError, size_t size) {
    static constexpr char kCloser[] = "\"}]}";
    for (size_t at = size; at < m_buffer.size(); ++at)
      m_buffer.begin()[at] = kCloser[(at - size) % 4];
    return getMetadata(kFile, records, count, fields, parseError);
  }

 protected:
  int upload() override { return 0; }
};

std::string Text(const quv::Json::Value& element, const char* key) {
  const quv::Json::Value& v = element[key];
  if (v.getType() != quv::Json::kString) return std::string();
  return std::string(v.getString().data(), v.getString().size());
}

std::string Text(const obr::obrstring& s) {
  return std::string(s.data(), s.size());
}

void CheckReading(Reader& reader, const uint8_t* data, size_t size, Reader::Fields fields,
                  int parseError) {
  Records records;
  unsigned count = 77;
  const int rc = reader.read(records, count, fields, parseError, size);
  if (size > obr::ObrActUpStorage::kPieceSize) {
    Check(rc == obr::kObrErrNoUploadParam && records == nullptr && count == 0);
    return;
  }
  quv::Json::Value root;
  const int parsed =
      size == 0 ? -1 : quv::Json::Parser::parse(root, reinterpret_cast<const char*>(data), unsigned(size));
  if (rc != 0) {
    Check(records == nullptr && count == 0);
    if (size == 0) {
      Check(rc == obr::kObrErrNoUploadParam);
    } else if (parsed != 0) {
      Check(rc == (parseError != 0 ? parseError : parsed));
    } else {
      Check(rc == obr::kObrErrBadUploadMeta || rc == obr::kObrErrNoMemory);
    }
    return;
  }
  Check(parsed == 0 && records != nullptr);
  const quv::Json::Value& meta = root["meta"];
  Check(meta.getType() == quv::Json::kArray && count == meta.count() && count > 0);
  for (unsigned i = 0; i < count; ++i) {
    const quv::Json::Value& element = meta[i];
    Check(element.getType() != quv::Json::kNull);
    const bool all = fields == Reader::Fields::kAll;
    Check(Text(records[i].title) == (all ? Text(element, "title") : std::string()));
    Check(Text(records[i].description) == Text(element, "description"));
    Check(Text(records[i].album_id) == (all ? Text(element, "album_id") : std::string()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap") != 0) abort();
  if (!quvtest::InitJsonWithMalloc()) abort();
  quvfuzz::TempRoot("pyrk-upload-meta");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quvfuzz::PutFile(kFile, data, size);
  obr::ObrTaskEventBroadcaster broadcaster;
  obr::ObrTaskUpload task(1, broadcaster);
  Reader reader(task);
  CheckReading(reader, data, size, Reader::Fields::kAll, 0);
  CheckReading(reader, data, size, Reader::Fields::kDescriptionOnly, kParseError);
  return 0;
}
