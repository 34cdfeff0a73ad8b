// The local item record: a folder or content written into another content as text, one field a
// line, and read back. Reading splits the text at white space, so a path holding a blank is read
// up to that blank.
//
//   AbstractStorage\n 0\n <type 2 or 3>\n <path>\n [<extension>\n for a content]
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "storage/abs_alloc.h"

namespace AbstractStorage {

class Content;

inline constexpr char kRecordMagic[] = "AbstractStorage";
// The largest record read or written. Larger sources are refused without being kept.
inline constexpr std::size_t kRecordMaxSize = 4096;
// The piece in which a source is read.
inline constexpr int kRecordReadPiece = 256;

struct LocalRecord {
  string magic;
  uint32_t service = 0;
  uint32_t type = 0;
  string path;       // empty when absent
  string extension;  // empty when absent
};

// Splits a record's text: false when it is over kRecordMaxSize, or when the two tokens after the
// magic are missing or not decimal digits fitting 32 bits.
bool ParseLocalRecord(const char* text, std::size_t size, LocalRecord* out);

// The record text: the magic, the service, the type, the path and, for a content (extension not
// null), the extension, each followed by a line feed.
string FormatLocalRecord(int service, int type, const string& path, const string* extension);

// Writes `text` into `target`: opened read-write, created and truncated (mode 0666), written
// whole, closed. The target's own code when it fails (a write failure wins over the close's);
// kStorageErrInvalid for a null target or a text over kRecordMaxSize.
int WriteLocalRecord(const std::shared_ptr<Content>& target, const string& text);

// Reads `source` (opened read-only, in pieces of kRecordReadPiece, closed) and parses it. The
// source's Open code when it cannot be opened; else 0 with *parsed telling whether the text was a
// well-formed record (a read failure part-way ends the text there).
int ReadLocalRecord(const std::shared_ptr<Content>& source, LocalRecord* out, bool* parsed);

// Reads the record of a local item of `type` (2 folder, 3 content) for its readExternal: the
// source's Open code; kStorageErrInvalid when the record is not a well-formed local one of that
// type or its path is not confined to a local root; else 0 with out->path normalised.
int ReadLocalItemRecord(const std::shared_ptr<Content>& source, int type, LocalRecord* out);

}  // namespace AbstractStorage
