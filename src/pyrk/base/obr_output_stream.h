// Replaceable byte sinks for the code that writes downloaded bytes: a facade (`ObrOutputStream`)
// that always holds one sink, either the null sink (refuses everything) or a sink over an open
// local file. The acts create one on the stack, open their package or chunk file in it and hand
// it on as an IObrOutputStream.
#pragma once

#include "mox/file.h"
#include "mox/shared_ptr.h"

namespace obr {

class IObrOutputStream {
 public:
  virtual ~IObrOutputStream() = default;
  virtual bool CanSeek() const = 0;
  virtual int SeekSet(long long offset) = 0;
  virtual int SeekCur(long long offset) = 0;
  virtual int SeekEnd(long long offset) = 0;
  // 0 when all size bytes were written.
  virtual int Write(const void* data, unsigned long long size) = 0;
};

class ObrOutputStream : public IObrOutputStream {
 public:
  // Holds the null sink.
  ObrOutputStream();
  ~ObrOutputStream() override;
  ObrOutputStream(const ObrOutputStream&) = delete;
  ObrOutputStream& operator=(const ObrOutputStream&) = delete;

  // Drops the sink and holds the null sink: 0.
  int Close();
  // Opens an existing file read-write (a regular file of one link, reached without following a
  // link: ObrOpenBeneath) and holds a sink over it: 0; kObrErrInvalidArgument for
  // a null or empty path; the open error; kObrErrNoMemory. The previous sink is dropped in every
  // case, and after a failure the null sink is held.
  int OpenLocalFile(const char* path);

  bool CanSeek() const override { return m_sink->CanSeek(); }
  int SeekSet(long long offset) override { return m_sink->SeekSet(offset); }
  int SeekCur(long long offset) override { return m_sink->SeekCur(offset); }
  int SeekEnd(long long offset) override { return m_sink->SeekEnd(offset); }
  int Write(const void* data, unsigned long long size) override {
    return m_sink->Write(data, size);
  }

  // Refuses every seek (kObrErrStreamCannotSeek) and write (kObrErrStreamShortWrite).
  class NullOutputStream : public IObrOutputStream {
   public:
    bool CanSeek() const override { return false; }
    int SeekSet(long long) override;
    int SeekCur(long long) override;
    int SeekEnd(long long) override;
    int Write(const void*, unsigned long long) override;
  };

  // Writes to a shared open file, which closes when its last reference goes. A seek answers 0,
  // or the file's negative result; a write 0, or kObrErrStreamShortWrite when not every byte
  // went out in the file's one write.
  class LocalFileOutputStream : public IObrOutputStream {
   public:
    explicit LocalFileOutputStream(mox::common::SharedPtr<mox::File> file) : m_file(file) {}
    bool CanSeek() const override { return true; }
    int SeekSet(long long offset) override { return Seek(offset, 0); }
    int SeekCur(long long offset) override { return Seek(offset, 1); }
    int SeekEnd(long long offset) override { return Seek(offset, 2); }
    int Write(const void* data, unsigned long long size) override;

   private:
    int Seek(long long offset, int whence);
    mox::common::SharedPtr<mox::File> m_file;
  };

 private:
  void Drop();

  IObrOutputStream* m_sink;
};

}  // namespace obr
