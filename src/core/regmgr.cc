// The settings registry: loaded once into two fixed tables, then read without a lock.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "platform/errno.h"
#include "platform/log.h"
#include "platform/path.h"

namespace quv::regmgr {
namespace {

enum State : int { kNotStarted = 0, kLoading = 1, kFailed = 2, kReady = 3 };

// The module's source revision, printed at start so that a log tells which loader read the file.
constexpr char kRevision[] = "$LastChangedRevision: 20525 $";
// A hash that does not match (any non-zero answer of the hash check).
constexpr int kHashMismatch = 1;

struct Registry {
  std::atomic<int> state{kNotStarted};
  int32_t error = 0;
  bool plain = false;
  std::optional<Constants> constants;
  Head head{};
  KeyRecord keys[kMaxKeys]{};
  uint8_t values[kValueAreaSize]{};
};

Registry g_registry;

// Every line of the registry carries a fixed message number, so that a line in a field log
// points at one place in this file.
void Log(int number, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(int number, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  platform::Printf("**(%d): %s", number, text);
}

unsigned Hex(int32_t code) {
  return static_cast<uint32_t>(code);
}

int regMgrCheckHashForYOL(const void* data, size_t length, const void* hash, size_t hash_length) {
  const Registry& r = g_registry;
  if (r.plain) return 0;
  if (data == nullptr) {
    Log(849, "No base addr... (0x%08x)\n", Hex(kQuvRegMgrErrInvalidParam));
    return kQuvRegMgrErrInvalidParam;
  }
  if (hash == nullptr) {
    Log(856, "No hash addr... (0x%08x)\n", Hex(kQuvRegMgrErrInvalidParam));
    return kQuvRegMgrErrInvalidParam;
  }
  if (length == 0 || hash_length < 1 || hash_length > 8) {
    Log(862, "No hash size... (0x%08x)\n", Hex(kQuvRegMgrErrInvalidParam));
    return kQuvRegMgrErrInvalidParam;
  }
  // Without the deployment's constants no scrambled unit can be verified.
  if (!r.constants) return kHashMismatch;
  return HashMatches(*r.constants, static_cast<const uint8_t*>(data), length,
                     static_cast<const uint8_t*>(hash), hash_length)
             ? 0
             : kHashMismatch;
}

void regMgrAnaScr(void* unit, size_t length) {
  const Registry& r = g_registry;
  if (r.plain || !r.constants) return;
  Scramble(*r.constants, static_cast<uint8_t*>(unit), length);
}

size_t regMgrYolDataSize(uint32_t size) {
  return StoredValueSize(g_registry.plain, size);
}

// Reads until `length` bytes arrived or the file ended; the count read, or -1.
ssize_t ReadFull(int fd, void* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = read(fd, static_cast<uint8_t*>(buffer) + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// The load proper; returns 0 or the code to fail with. `fd` is left for the caller to close.
int32_t Load(Registry& r, int& fd) {
  const char* path = kRegistryPath;
  fd = open(platform::ResolvePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Log(97, "%s open error... (%08x)\n", path, platform::LastError());
    return kQuvRegMgrErrOpen;
  }
  if (lseek(fd, 0, SEEK_SET) < 0) {
    Log(105, "%s seek error... (%08x)\n", path, platform::LastError());
    return kQuvRegMgrErrOpen;
  }
  ssize_t got = ReadFull(fd, &r.head, sizeof r.head);
  if (got != static_cast<ssize_t>(sizeof r.head)) {
    Log(113, "%s read error... (%08x)\n", path, static_cast<unsigned>(got));
    return kQuvRegMgrErrShortFile;
  }
  Log(117, "YOL database Check Scramble.(%08x)\n", r.head.version);
  if (r.head.version == 0) {
    Log(123, "%s read error... (%08x)\n", path, Hex(kQuvRegMgrErrVersionZero));
    return kQuvRegMgrErrVersionZero;
  }
  if (IsPlainVersion(r.head.version)) {
    r.plain = true;
    Log(133, "YOL database Not Scramble\n");
  }
  regMgrAnaScr(&r.head, sizeof r.head);
  Log(138, "YOL HEAD version: %08x\n", r.head.version);
  Log(140, "YOL HEAD KeyCnt:  %8d (%d)\n", static_cast<int>(r.head.key_cnt),
      static_cast<int>(kMaxKeys));
  Log(142, "YOL HEAD BinCnt:  %8d (%d)\n", static_cast<int>(r.head.bin_cnt),
      static_cast<int>(kValueAreaSize));
  Log(143, "YOL HEAD hash:    %08x\n", r.head.hash);

  uint8_t head_hash[kHeadHashSize];
  std::memcpy(head_hash, &r.head.hash, sizeof head_hash);
  r.head.hash = 0;
  if (regMgrCheckHashForYOL(&r.head, sizeof r.head, head_hash, sizeof head_hash) != 0) {
    Log(156, "%s hash error... (%08x)\n", path, Hex(kQuvRegMgrErrHeadHash));
    return kQuvRegMgrErrHeadHash;
  }

  uint64_t excess = 0;
  if (r.head.key_cnt > kMaxKeys) {
    Log(162, "%s read error... (%zd) -> (%zd)\n", path, static_cast<ssize_t>(r.head.key_cnt),
        static_cast<ssize_t>(kMaxKeys));
    excess = r.head.key_cnt - kMaxKeys;
    r.head.key_cnt = kMaxKeys;
  }

  if (r.head.key_cnt != 0) {
    for (uint32_t i = 0; i < r.head.key_cnt; ++i) {
      KeyRecord& rec = r.keys[i];
      got = ReadFull(fd, &rec, sizeof rec);
      if (got != static_cast<ssize_t>(sizeof rec)) {
        Log(176, "%s read error... (%08x)\n", path, static_cast<unsigned>(got));
        return kQuvRegMgrErrShortFile;
      }
      regMgrAnaScr(&rec, sizeof rec);
      uint16_t stored = rec.hash;
      uint8_t hash[kRecordHashSize];
      std::memcpy(hash, &stored, sizeof hash);
      rec.hash = 0;
      if (regMgrCheckHashForYOL(&rec, sizeof rec, hash, sizeof hash) != 0) {
        Log(194, "%s hash error... (%08x)\n", path, Hex(kQuvRegMgrErrRecordHash));
        return kQuvRegMgrErrRecordHash;
      }
      rec.hash = stored;
    }
    if (excess != 0 && lseek(fd, static_cast<off_t>(excess * sizeof(KeyRecord)), SEEK_CUR) < 0) {
      Log(207, "%s seek error... (%08x)\n", path, platform::LastError());
      return kQuvRegMgrErrOpen;
    }
  }

  for (uint32_t i = 0; i < r.head.key_cnt; ++i) {
    const KeyRecord& rec = r.keys[i];
    if (rec.type == kTypeInt) continue;
    size_t stored = regMgrYolDataSize(rec.size);
    // A value that does not fit the area ends the loading of values; the keys before it stay
    // usable. Written as a subtraction so that a huge offset cannot wrap around.
    if (rec.value >= kValueAreaSize || stored >= kValueAreaSize - rec.value) {
      Log(224, "%s read error... [%zd/%zd] (%d) -> (%d)\n", path,
          static_cast<ssize_t>(r.head.bin_cnt), static_cast<ssize_t>(kValueAreaSize),
          static_cast<int>(r.head.key_cnt), static_cast<int>(i));
      r.head.key_cnt = i;
      break;
    }
    uint8_t* slot = r.values + rec.value;
    got = ReadFull(fd, slot, stored);
    if (got != static_cast<ssize_t>(stored)) {
      Log(235, "%s read error... (%08x)\n", path, static_cast<unsigned>(got));
      return kQuvRegMgrErrShortFile;
    }
    regMgrAnaScr(slot, stored);
  }
  return 0;
}

int32_t regMgrComApiPrologue() {
  const Registry& r = g_registry;
  switch (r.state.load(std::memory_order_acquire)) {
    case kNotStarted:
      return kQuvRegMgrErrNotStarted;
    case kFailed:
      return r.error | kQuvRegMgrLoadErrorBits;
    default:
      return 0;
  }
}

int32_t regMgrGetNo(uint32_t key_id) {
  const Registry& r = g_registry;
  for (uint32_t i = 0; i < r.head.key_cnt; ++i)
    if (r.keys[i].id == key_id) return static_cast<int32_t>(i);
  return kQuvRegMgrErrNoSuchKey;
}

// Whether a getter writes the lines of its failures. A quiet read answers the same and writes
// none: it serves callers to whom a missing key is the normal case and that read on a request
// from the network, which must not be able to fill the log.
enum class Lines : bool { kQuiet, kWritten };

// The record's index, or the error of the first rule it breaks.
int32_t regMgrCheckAttr(uint32_t key_id, uint16_t type, int32_t length, Lines lines) {
  const Registry& r = g_registry;
  const bool write = lines == Lines::kWritten;
  int32_t index = regMgrGetNo(key_id);
  if (index < 0) {
    if (write) Log(710, "Invalied regId %10u -> %08x\n", key_id, Hex(index));
    return index;
  }
  KeyRecord copy = r.keys[index];
  uint8_t hash[kRecordHashSize];
  std::memcpy(hash, &copy.hash, sizeof hash);
  copy.hash = 0;
  if (regMgrCheckHashForYOL(&copy, sizeof copy, hash, sizeof hash) != 0) {
    if (write)
      Log(727, "Invalied hash %10u %08x -> %08x\n", key_id, r.keys[index].hash,
          Hex(kQuvRegMgrErrRecordHash));
    return kQuvRegMgrErrRecordHash;
  }
  if (copy.type != type) {
    if (write)
      Log(733, "Invalied type %10u %d -> %08x\n", key_id, type, Hex(kQuvRegMgrErrWrongType));
    return kQuvRegMgrErrWrongType;
  }
  bool fits;
  int line;
  switch (type) {
    case kTypeInt:
      fits = length == static_cast<int32_t>(sizeof(int32_t));
      line = 742;
      break;
    case kTypeStr:
      fits = length >= static_cast<int32_t>(copy.size);
      line = 753;
      break;
    default:
      fits = length == static_cast<int32_t>(copy.size) && length >= 1 &&
             length <= static_cast<int32_t>(kMaxBinarySize);
      line = 775;
      break;
  }
  if (!fits) {
    if (write)
      Log(line, "Invalied size %10u %zd -> %08x\n", key_id, static_cast<ssize_t>(length),
          Hex(kQuvRegMgrErrWrongLength));
    return kQuvRegMgrErrWrongLength;
  }
  return index;
}

// The stored value of a string or binary record: checks the value hash of a scrambled file
// over `length` bytes and returns where the value itself starts, or nullptr on a mismatch.
const uint8_t* regMgrValue(const KeyRecord& rec, size_t length) {
  const Registry& r = g_registry;
  const uint8_t* slot = r.values + rec.value;
  if (r.plain) return slot;
  if (regMgrCheckHashForYOL(slot + kValueHashSize, length, slot, kValueHashSize) != 0)
    return nullptr;
  return slot + kValueHashSize;
}

int32_t GetInt(uint32_t key_id, int32_t* value, Lines lines) {
  int32_t rc = regMgrComApiPrologue();
  if (rc != 0) return rc;
  const bool write = lines == Lines::kWritten;
  if (value == nullptr) {
    if (write) Log(306, "Invalied param %10u -> %08x\n", key_id, Hex(kQuvRegMgrErrInvalidParam));
    return kQuvRegMgrErrInvalidParam;
  }
  int32_t index = regMgrCheckAttr(key_id, kTypeInt, sizeof(int32_t), lines);
  if (index < 0) {
    if (write) Log(315, "Invalied regId %10u -> %08x\n", key_id, Hex(index));
    return index;
  }
  *value = static_cast<int32_t>(g_registry.keys[index].value);
  return 0;
}

int32_t GetBin(uint32_t key_id, void* buffer, int32_t length, Lines lines) {
  int32_t rc = regMgrComApiPrologue();
  if (rc != 0) return rc;
  if (buffer == nullptr) {
    if (lines == Lines::kWritten)
      Log(442, "Invalied param %10u -> %08x\n", key_id, Hex(kQuvRegMgrErrInvalidParam));
    return kQuvRegMgrErrInvalidParam;
  }
  int32_t index = regMgrCheckAttr(key_id, kTypeBin, length, lines);
  if (index < 0) return index;
  const uint8_t* value = regMgrValue(g_registry.keys[index], static_cast<size_t>(length));
  if (value == nullptr) return kQuvRegMgrErrValueHash;
  std::memcpy(buffer, value, static_cast<size_t>(length));
  return 0;
}

}  // namespace
}  // namespace quv::regmgr

using namespace quv::regmgr;

extern "C" {

int quvRegMgrModuleStart() {
  Registry& r = g_registry;
  r.state.store(kLoading, std::memory_order_release);
  r.error = 0;
  r.plain = false;
  r.head = Head{};
  std::memset(r.keys, 0, sizeof r.keys);
  std::memset(r.values, 0, sizeof r.values);
  r.constants = ConstantsFromDeploymentSettings();

  Log(91, "YOL %s\n", kRevision);
  Log(92, "YOL database file = %s\n", kRegistryPath);
  int fd = -1;
  int32_t error = Load(r, fd);
  if (fd >= 0 && close(fd) != 0)
    Log(255, "%s close error... (%08x)\n", kRegistryPath, platform::LastError());
  if (error != 0) {
    r.error = error;
    r.state.store(kFailed, std::memory_order_release);
  } else {
    r.state.store(kReady, std::memory_order_release);
  }
  return 0;
}

int quvRegMgrGetInt(uint32_t key_id, int32_t* value) {
  return GetInt(key_id, value, Lines::kWritten);
}

int quvRegMgrGetIntQuiet(uint32_t key_id, int32_t* value) {
  return GetInt(key_id, value, Lines::kQuiet);
}

int quvRegMgrGetStr(uint32_t key_id, char* buffer, int32_t length) {
  int32_t rc = regMgrComApiPrologue();
  if (rc != 0) return rc;
  if (buffer == nullptr) {
    Log(370, "Invalied param %10u -> %08x\n", key_id, Hex(kQuvRegMgrErrInvalidParam));
    return kQuvRegMgrErrInvalidParam;
  }
  int32_t index = regMgrCheckAttr(key_id, kTypeStr, length, Lines::kWritten);
  if (index < 0) return index;
  const KeyRecord& rec = g_registry.keys[index];
  const uint8_t* value = regMgrValue(rec, rec.size);
  if (value == nullptr) return kQuvRegMgrErrValueHash;
  size_t copied = strnlen(reinterpret_cast<const char*>(value), rec.size);
  // The stored size includes the terminator: a value without one keeps its last byte as the
  // terminator's place, so that callers always get a terminated string.
  if (copied != 0 && copied == rec.size) --copied;
  std::memcpy(buffer, value, copied);
  std::memset(buffer + copied, 0, static_cast<size_t>(length) - copied);
  return 0;
}

int quvRegMgrGetBin(uint32_t key_id, void* buffer, int32_t length) {
  return GetBin(key_id, buffer, length, Lines::kWritten);
}

int quvRegMgrGetBinQuiet(uint32_t key_id, void* buffer, int32_t length) {
  return GetBin(key_id, buffer, length, Lines::kQuiet);
}

int quvRegMgrGetVersion() {
  int32_t rc = regMgrComApiPrologue();
  if (rc != 0) return rc;
  return static_cast<int>(g_registry.head.version);
}

int quvRegMgrCheckError(int value) {
  constexpr int kUnusable = 3;
  if (g_registry.state.load(std::memory_order_acquire) != kReady) return kUnusable;
  return value != 0 ? kUnusable : 0;
}

int quvRegMgrSetInt(uint32_t, int32_t) {
  return kQuvRegMgrErrNotSupported;
}
int quvRegMgrSetStr(uint32_t, const char*, int32_t) {
  return kQuvRegMgrErrNotSupported;
}
int quvRegMgrSetBin(uint32_t, const void*, int32_t) {
  return kQuvRegMgrErrNotSupported;
}
int quvRegMgrGetIntInitVal(uint32_t, int32_t*) {
  return kQuvRegMgrErrNotSupported;
}
int quvRegMgrGetStrInitVal(uint32_t, char*, int32_t) {
  return kQuvRegMgrErrNotSupported;
}
int quvRegMgrGetBinInitVal(uint32_t, void*, int32_t) {
  return kQuvRegMgrErrNotSupported;
}
int quvRegMgrSetInitLevel(int32_t) {
  return kQuvRegMgrErrNotSupported;
}
int quvRegMgrResetVal(uint32_t) {
  return kQuvRegMgrErrNotSupported;
}

}  // extern "C"
