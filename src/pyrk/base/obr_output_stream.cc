#include "pyrk/base/obr_output_stream.h"

#include <new>

#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

// The null sink has no state: one instance serves every facade, so falling back to it can never
// fail for want of memory.
ObrOutputStream::NullOutputStream s_null;

}  // namespace

int ObrOutputStream::NullOutputStream::SeekSet(long long) {
  return kObrErrStreamCannotSeek;
}
int ObrOutputStream::NullOutputStream::SeekCur(long long) {
  return kObrErrStreamCannotSeek;
}
int ObrOutputStream::NullOutputStream::SeekEnd(long long) {
  return kObrErrStreamCannotSeek;
}
int ObrOutputStream::NullOutputStream::Write(const void*, unsigned long long) {
  return kObrErrStreamShortWrite;
}

int ObrOutputStream::LocalFileOutputStream::Seek(long long offset, int whence) {
  int64_t rc = m_file->Seek(offset, whence);
  return rc < 0 ? int(rc) : 0;
}

int ObrOutputStream::LocalFileOutputStream::Write(const void* data, unsigned long long size) {
  // The file takes 32-bit counts whose result must stay positive.
  if (size > 0x7FFFFFFFull) return kObrErrStreamShortWrite;
  int n = m_file->Write(data, unsigned(size));
  return n >= 0 && static_cast<unsigned long long>(n) == size ? 0 : kObrErrStreamShortWrite;
}

ObrOutputStream::ObrOutputStream() : m_sink(&s_null) {}

ObrOutputStream::~ObrOutputStream() {
  Drop();
}

void ObrOutputStream::Drop() {
  if (m_sink != &s_null) delete m_sink;
  m_sink = &s_null;
}

int ObrOutputStream::Close() {
  Drop();
  return 0;
}

int ObrOutputStream::OpenLocalFile(const char* path) {
  Drop();
  if (!path || !*path) return kObrErrInvalidArgument;
  int status = 0;
  mox::common::SharedPtr<mox::File> file = mox::LocalFile::Open(
      path, kObrOpenReadWrite | platform::kOpenNoFollow, kObrFileMode, &status);
  if (!file) return ObrOpenError(status);
  auto* sink = new (std::nothrow) LocalFileOutputStream(file);
  if (!sink) return kObrErrNoMemory;
  m_sink = sink;
  return 0;
}

}  // namespace obr
