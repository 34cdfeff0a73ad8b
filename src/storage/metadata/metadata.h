// Metadata: the named fields that describe a media file (a photo, a video), with the header that
// says which parser and media type serve the file. Fields live in a KeyValueArray created by the
// first setField; setting a key again appends a second entry, and lookups find the first. The
// object has no lock: one Metadata serves one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "storage/metadata/key_value.h"
#include "storage/metadata/value.h"

namespace quv::Json {
class Value;
}

namespace quvMetadataReaderWriter {

class Metadata {
 public:
  // Receives every field in order; a non-zero result ends the walk.
  using IterateCallback = int32_t (*)(const std::string& key, const Value& value, bool last);

  // No fields, parser id and mime type -1, fields from malloc and free.
  Metadata();
  // Releases the fields; the header members stay as they are.
  virtual ~Metadata();
  Metadata(const Metadata&) = delete;
  Metadata& operator=(const Metadata&) = delete;

  // The first field with this key (shallow: a string shares the stored copy). kMetadataErrInvalid
  // when absent; kMetadataErrNotInitialized before the first setField.
  virtual int32_t getValue(const std::string& key, Value& value) const;
  // Appends a copy of key and value, never replacing an existing entry.
  virtual int32_t setField(const std::string& key, const Value& value);
  // The same with the default value (integer 0).
  virtual int32_t setField(const std::string& key);
  // Removes the first entry with this key and closes the gap.
  virtual int32_t deleteField(const std::string& key);
  // The field at a position, with `last` set for the last one.
  virtual int32_t getField(int32_t index, std::string& key, Value& value, bool& last) const;
  virtual int32_t iterateAllField(IterateCallback callback) const;
  // Sort this object's keys by whether a file of the media type (0x20001 JPEG, 0x4000B MP4) can
  // give them: the outputs are emptied, then take the keys with the default value. Other media
  // types: kMetadataErrNotInitialized. Without fields the flag is left alone.
  virtual int32_t checkReadField(uint32_t mediaType, Metadata& readable, Metadata& unreadable,
                                 bool* allReadable) const;
  // The same for writing; the outputs take copies of the values. No MP4 field can be written.
  virtual int32_t checkWriteField(uint32_t mediaType, Metadata& writable, Metadata& unwritable,
                                  bool* allWritable) const;
  // Keeps only the fields whose keys `subset` holds; a subset without fields keeps everything.
  virtual int32_t _selectSubset(const Metadata& subset);

  // Releases every field; the object stays usable.
  void clear();

  // Reads the JSON form ("parserId", "mimeType", "mimeTypeFormatVersion",
  // "promoterFormatVersion", "field_list") into `metadata`, appending the fields. Returns 0.
  static int32_t Deserialize(const quv::Json::Value& json, Metadata& metadata);
  // There is no writer of the JSON form: returns 0 and leaves `json` alone.
  static int32_t Serialize(const Metadata& metadata, quv::Json::Value& json);
  // Prints "key=..., value=... " per field, with secrets hidden.
  void dumpValue() const;

  int32_t parserId;
  int32_t mimeType;
  uint32_t mimeTypeFormatVersion;
  uint32_t promoterFormatVersion;
  KeyValueArray* keyValueArray;

 protected:
  AllocFunc m_alloc;
  FreeFunc m_free;
};

// Keys that a JPEG or MP4 file can give or take (1 allowed, 0 not; exact byte comparison).
int checkReadJpegField(const std::string& key);
int checkWriteJpegField(const std::string& key);
int checkReadMP4Field(const std::string& key);
int checkWriteMP4Field(const std::string& key);

}  // namespace quvMetadataReaderWriter
