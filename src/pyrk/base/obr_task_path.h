// The path of a task's folder, "/user/pyrk/task/%08x" (24 characters), in a buffer on the service
// heap, with a file name written from character 24 on. The first 24 characters are the folder
// whatever the buffer's size: a name always goes to character 24, and the buffer grows when the
// name does not fit.
#pragma once

#include "pyrk/base/obr_buffer.h"

namespace obr {

// Taken by one form of ObrTaskPath::initialize; every value builds the task folder.
enum class ObrFolderType { kTask = 0 };

class ObrTaskPath : public ObrBuffer {
 public:
  static constexpr const char* kTaskRoot = "/user/pyrk/task";
  // Characters of a task folder's path.
  static constexpr unsigned kFolderLength = 24;

  // Sizes the buffer to `capacity` bytes and writes the folder path into it, cut to fit: 0, or
  // kObrErrNoMemory. 32 bytes hold the folder and a 7-character name, 25 the folder alone.
  int initialize(int taskId, unsigned capacity);
  // A 25-byte buffer holding the folder.
  int initialize(int taskId, ObrFolderType type);

  // Writes the name and its terminator at character 24, replacing any name there; grows the
  // buffer when needed. The buffer's text, or null when it cannot grow (the buffer unchanged).
  char* join(const char* name);
  // Ends the text at character 24: the folder alone.
  char* getDir();
  // printf-style text from character 24 on: 0, kObrErrNoMemory, or a negative measure of the
  // text (a format error, the buffer unchanged).
  int format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // False for a null path or an empty buffer; else whether the path exists.
  bool isExist(const char* path) const;
  bool isExist() const;
  // Removes the tree at the path when it exists (ObrFileUT::removeDir's result), else 0.
  int unlink(const char* path) const;
  int unlink();

 private:
  // Room for a name of n characters after the folder; new bytes up to the folder's end are 0.
  int reserve(unsigned n);
  char* text() const { return reinterpret_cast<char*>(begin()); }
};

}  // namespace obr
