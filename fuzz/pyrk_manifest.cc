// libFuzzer target: piece manifests as a content server or a USB stick might hold them. A
// manifest that loads must describe contiguous, non-empty pieces from 0 that signed offsets can
// address, with HTTP(S) URLs or paths under "/mnt/usb/"; then seeks and short reads at every
// piece border, inside and beyond the package, must land where asked and deliver the bytes of
// the piece that holds each offset. The inner reader hands out a pattern of its local offset,
// at most a few bytes a read, and never ends, so the bytes show which piece and place were read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pyrk/acts/obr_multipackage_reader.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "tests/support/json_malloc.h"

namespace {

using obr::ObrMultipackageReader;
using obr::obrstring;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

uint8_t Pattern(uint64_t local) {
  return uint8_t(local * 131 + 7);
}

class PatternReader : public obr::ObrAbstractReader {
 public:
  PatternReader() : ObrAbstractReader(nullptr) {}
  using ObrAbstractReader::open;
  int open(const char*, int64_t offset) override {
    Check(offset >= 0);
    open_ = true;
    at_ = uint64_t(offset);
    return 0;
  }
  int close() override {
    open_ = false;
    return 0;
  }
  int seek(int64_t offset, int whence, int64_t*) override {
    Check(open_ && whence == 0 && offset >= 0);
    at_ = uint64_t(offset);
    return 0;
  }
  using ObrAbstractReader::read;
  int read(void* buffer, uint64_t size, uint64_t* count) override {
    Check(open_ && size > 0);
    uint64_t n = size < step ? size : step;
    for (uint64_t i = 0; i < n; ++i) static_cast<uint8_t*>(buffer)[i] = Pattern(at_ + i);
    at_ += n;
    *count = n;
    return 0;
  }
  using ObrAbstractReader::readOffset;
  int readOffset(void*, uint64_t, int64_t, uint64_t*) override { return obr::kObrErrNotSupported; }
  bool isEof() const override { return !open_; }
  int getLength(uint64_t*) const override { return obr::kObrErrNotSupported; }
  int SetFullSpeed() override { return 0; }
  int SetDefaultSpeed() override { return 0; }

  uint64_t step = 1;

 private:
  bool open_ = false;
  uint64_t at_ = 0;
};

bool StartsWith(const obrstring& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The expected byte at absolute offset `at` of the package.
uint8_t Expected(const obr::obrvector<ObrMultipackageReader::Source>& pieces, uint64_t at) {
  for (const auto& p : pieces) {
    if (at < p.fileOffset + p.fileSize) return Pattern(at - p.fileOffset);
  }
  __builtin_trap();
}

void ReadAt(ObrMultipackageReader& r, uint64_t total, uint64_t at, uint64_t size) {
  uint8_t buf[16];
  uint64_t n = ~uint64_t(0);
  int rc = r.readOffset(buf, size, int64_t(at), &n);
  if (at >= total) {
    Check(rc == obr::kObrErrShortRead && r.isEof() && r.position() == total);
    return;
  }
  Check(rc == 0);
  const uint64_t want = total - at < size ? total - at : size;
  Check(n == want && r.position() == at + n && r.isEof() == (at + n == total));
  for (uint64_t i = 0; i < n; ++i) Check(buf[i] == Expected(r.pieces(), at + i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = quvtest::InitJsonWithMalloc() &&
                      obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap") == 0;
  if (!ready || size == 0) return 0;
  PatternReader inner;
  inner.step = 1 + data[0] % 7;
  ObrMultipackageReader r(inner, "?suffix");
  int rc = r.SetHfsManifest(obrstring(reinterpret_cast<const char*>(data) + 1, size - 1));
  Check(r.isEof());
  if (rc != 0) {
    Check(r.pieces().empty());
    return 0;
  }
  uint64_t next = 0;
  for (const auto& p : r.pieces()) {
    Check(p.fileOffset == next && p.fileSize > 0 && p.fileSize <= uint64_t(INT64_MAX) - next);
    next += p.fileSize;
    if (!StartsWith(p.url, "http://") && !StartsWith(p.url, "https://")) {
      obrstring path(p.url);
      Check(StartsWith(p.url, "/mnt/usb/") && obr::ObrUT::normalize(path) == 0 &&
            StartsWith(path, "/mnt/usb/"));
    }
  }
  uint64_t total = 0;
  Check(r.getLength(&total) == 0 && total == next);
  if (r.pieces().empty()) {
    Check(r.open("x") == obr::kObrErrNoAct);
    return 0;
  }
  // Borders, one byte either side, the middle and the end; then back to the start.
  for (const auto& p : r.pieces()) {
    for (uint64_t at : {p.fileOffset, p.fileOffset + p.fileSize - 1, p.fileOffset + p.fileSize,
                        p.fileOffset + p.fileSize / 2}) {
      ReadAt(r, total, at, 1 + at % 16);
    }
    if (p.fileOffset > 0) ReadAt(r, total, p.fileOffset - 1, 2);
  }
  ReadAt(r, total, total, 1);
  ReadAt(r, total, 0, 16);
  return 0;
}
