// Which keys a JPEG or an MP4 file can give (read) or take (write), and the sorting of a
// Metadata's keys by them.
#include <string_view>

#include "storage/metadata/media_type.h"
#include "storage/metadata/metadata.h"
#include "storage/metadata/metadata_log.h"
#include "storage/metadata/metadata_result.h"

namespace quvMetadataReaderWriter {
namespace {

// Full signatures handed to the logging macros as the message source; Sort receives one of them,
// so its messages name the public method that was called.
constexpr char kSigCheckReadField[] =
    "virtual int32_t quvMetadataReaderWriter::Metadata::checkReadField(uint32_t, "
    "quvMetadataReaderWriter::Metadata &, quvMetadataReaderWriter::Metadata &, bool *) const";
constexpr char kSigCheckWriteField[] =
    "virtual int32_t quvMetadataReaderWriter::Metadata::checkWriteField(uint32_t, "
    "quvMetadataReaderWriter::Metadata &, quvMetadataReaderWriter::Metadata &, bool *) const";

// Keys a JPEG can give. Matching is exact and case-sensitive, so "Title" or "title " is refused.
constexpr std::string_view kReadJpeg[] = {
    "title",        "comment",      "appli_title_id",    "appli_content_id",
    "mime_type",    "created_time", "last_updated_time", "size",
    "width",        "height",       "orientation_type",  "imported_time",
    "content_type", "content_path", "content_path_ext",  "container_type",
    "genre_type"};
// Only these four keys can be written into a JPEG; every other key of a write request goes to the
// refused output.
constexpr std::string_view kWriteJpeg[] = {"title", "appli_title_id", "appli_content_id",
                                           "comment"};
constexpr std::string_view kReadMp4[] = {
    "title",          "mime_type",    "created_time", "last_updated_time",
    "size",           "width",        "height",       "orientation_type",
    "imported_time",  "content_type", "content_path", "content_path_ext",
    "container_type", "genre_type",   "mpo_type",     "rep_image_offset",
    "rep_image_size"};
// Both read lists hold 17 keys, so adding or removing a key in either needs this check changed
// with it.
static_assert(std::size(kReadJpeg) == 17 && std::size(kReadMp4) == 17);

// Linear scan that returns 1 on the first exact match and 0 otherwise; the check functions below
// pass this int on unchanged.
template <size_t N>
int InList(const std::string_view (&list)[N], const std::string& key) {
  for (std::string_view allowed : list) {
    if (allowed == key) return 1;
  }
  return 0;
}

enum class Direction { kRead, kWrite };

// Sorts the fields of `from` into `accepted` and `refused`. Reading passes the keys alone
// (default values); writing passes copies of the values. The outputs' results are not checked:
// a key that cannot be copied is simply missing from its output.
int32_t Sort(const Metadata& from, Direction direction, uint32_t mediaType, Metadata& accepted,
             Metadata& refused, bool* all, const char* signature) {
  accepted.clear();
  refused.clear();
  if (from.keyValueArray == nullptr) {
    QUV_MRW_MSG(signature, "has no field.\n");
    return kMetadataOk;
  }
  // The flag is optional: without one, `all` points at a local so the writes below need no null
  // checks.
  bool ignored = true;
  if (all == nullptr) all = &ignored;
  *all = true;
  std::string key;
  Value value;
  // Walks the slots in index order. The occupied prefix ends at the first empty slot, which get
  // reports with last set.
  for (int32_t index = 0; index < from.keyValueArray->capacity(); ++index) {
    bool last = false;
    int32_t rc = from.keyValueArray->get(index, key, value, last);
    if (rc != kMetadataOk) {
      QUV_MRW_MSG(signature, "keyValueArray->get(%s) returned %#x.\n", key.c_str(),
                  static_cast<unsigned>(rc));
      if (last) break;  // an empty slot: nothing follows it
      continue;
    }
    int allowed;
    // The media type is tested for each field. With no fields the call succeeds even for an
    // unsupported type; with a field it fails before anything is added, so both outputs stay
    // empty.
    if (mediaType == quvMediaType::kMp4) {
      allowed = direction == Direction::kRead ? checkReadMP4Field(key) : checkWriteMP4Field(key);
    } else if (mediaType == quvMediaType::kJpeg) {
      allowed = direction == Direction::kRead ? checkReadJpegField(key) : checkWriteJpegField(key);
    } else {
      QUV_MRW_MSG(signature, "not implemented yet.\n");
      return kMetadataErrNotInitialized;
    }
    // Example: reading a JPEG's "title" and "mpo_type" puts title in accepted and mpo_type in
    // refused, and clears *all.
    Metadata& to = allowed != 0 ? accepted : refused;
    if (direction == Direction::kRead) {
      to.setField(key);
    } else {
      to.setField(key, value);
    }
    if (allowed == 0) *all = false;
    if (last) break;
  }
  return kMetadataOk;
}

}  // namespace

int checkReadJpegField(const std::string& key) {
  return InList(kReadJpeg, key);
}
int checkWriteJpegField(const std::string& key) {
  return InList(kWriteJpeg, key);
}
int checkReadMP4Field(const std::string& key) {
  return InList(kReadMp4, key);
}
// No key is writable into an MP4, so checkWriteField for kMp4 sends every field to the refused
// output and clears *all whenever a field exists.
int checkWriteMP4Field(const std::string&) {
  return 0;
}

// Read check: readable and unreadable are cleared first, then receive key-only fields.
int32_t Metadata::checkReadField(uint32_t mediaType, Metadata& readable, Metadata& unreadable,
                                 bool* allReadable) const {
  return Sort(*this, Direction::kRead, mediaType, readable, unreadable, allReadable,
              kSigCheckReadField);
}

int32_t Metadata::checkWriteField(uint32_t mediaType, Metadata& writable, Metadata& unwritable,
                                  bool* allWritable) const {
  return Sort(*this, Direction::kWrite, mediaType, writable, unwritable, allWritable,
              kSigCheckWriteField);
}

}  // namespace quvMetadataReaderWriter
