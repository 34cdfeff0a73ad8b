// libFuzzer target: any bytes as the current copy of a transfer history, as a damaged disk might
// hold it, read back and appended to. The first byte lays out the store: bit 0 the flag file (so
// "d1.pdb" is current), bit 1 a stale scratch copy, bit 2 no current copy at all; the rest is the
// current copy. A read must give exactly the whole records after the 8-byte header, and say so
// when the last one is cut or the header is short. An append must succeed and keep every record
// read before it; on a copy of whole records the next read gives them and the new one. A reset
// leaves a store that reads as empty.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_env.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_history.h"
#include "pyrk/base/obr_result.h"

namespace {

using History = obr::ObrHistory::History;
using Records = obr::obrvector<History>;

constexpr char kFolder[] = "/history";
constexpr unsigned kHeader = obr::ObrHistoryParamBase::kHeaderSize;

void Check(bool condition) {
  if (!condition) abort();
}

void Lay(const char* name, const uint8_t* data, size_t size, bool present) {
  const std::string path = std::string(kFolder) + name;
  if (present) {
    quvfuzz::PutFile(path.c_str(), data, size);
  } else {
    Check(unlink(platform::ResolvePath(path).c_str()) == 0 || errno == ENOENT);
  }
}

bool Same(const History& a, const History& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool StartsWith(const Records& all, const Records& first) {
  if (all.size() < first.size()) return false;
  for (size_t i = 0; i < first.size(); ++i) {
    if (!Same(all[i], first[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap") != 0) abort();
  quvfuzz::TempRoot("pyrk-history");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool flag = (data[0] & 1) != 0;
  const bool stale = (data[0] & 2) != 0;
  const bool absent = (data[0] & 4) != 0;
  data += 1;
  size -= 1;
  static const uint8_t kStale[] = "stale scratch copy";
  Lay("/f0.pdb", kStale, 0, flag);
  Lay(flag ? "/d1.pdb" : "/d0.pdb", data, size, !absent);
  Lay(flag ? "/d0.pdb" : "/d1.pdb", kStale, sizeof kStale, stale);

  obr::ObrHistory store(kFolder);
  Records before;
  const int read = store.get(before);
  if (absent) {
    Check(read < 0 && before.empty());
  } else if (size < kHeader) {
    Check(read == obr::kObrErrKeyAbsent && before.empty());
  } else {
    const size_t whole = (size - kHeader) / sizeof(History);
    Check(before.size() == whole);
    for (size_t i = 0; i < whole; ++i)
      Check(std::memcmp(&before[i], data + kHeader + i * sizeof(History), sizeof(History)) == 0);
    Check(read == ((size - kHeader) % sizeof(History) == 0 ? 0 : obr::kObrErrShortIo));
  }

  History added{};
  added.taskId = 0x1234;
  added.userId = 0x10000001;
  added.eventType = 11;
  added.tick = 63800000000000000ull;
  added.flags = 3;
  Check(store.add(added) == 0);
  Records after;
  const int again = store.get(after);
  Check(StartsWith(after, before));
  if (read == 0 || absent) {
    Check(again == 0 && after.size() == before.size() + 1 && Same(after.back(), added));
  }

  Check(store.reset() == 0);
  Records none;
  Check(store.get(none) == 0 && none.empty());
  return 0;
}
