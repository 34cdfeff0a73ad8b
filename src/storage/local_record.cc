/*
 * Writes a local folder or content as a short text record and reads it back. FormatLocalRecord
 * builds the text and WriteLocalRecord stores it whole, refusing anything over kRecordMaxSize.
 * ReadLocalRecord gathers a source's bytes in pieces up to that limit and hands them to
 * ParseLocalRecord, which splits them at white space. ReadLocalItemRecord then checks the magic,
 * service, type and confined path of what was parsed.
 */
#include "storage/local_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/errno.h"
#include "storage/item.h"
#include "storage/local_path.h"
#include "storage/storage_result.h"

namespace AbstractStorage {
namespace {

// The six characters isspace treats as space in the C locale; any run of them separates tokens.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Decimal digits only, at most 2^32 - 1: "4294967296" must not wrap to 0.
bool ParseNumber(const char* p, size_t n, uint32_t* out) {
  // An empty token, such as a missing field, is never a number.
  if (n == 0) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    value = value * 10 + uint64_t(p[i] - '0');
    // Checked after every digit, so "4294967296" fails at its tenth digit with value 4294967296,
    // before the cast could wrap it to 0.
    if (value > 0xFFFFFFFFu) return false;
  }
  *out = uint32_t(value);
  return true;
}

void AppendNumber(string& text, int value) {
  // Sixteen bytes hold any 32-bit int in decimal, sign and terminator included, so snprintf never
  // truncates here.
  char digits[16];
  int n = std::snprintf(digits, sizeof digits, "%d", value);
  text.append(digits, size_t(n));
}

constexpr unsigned kRecordOpenFlags =
    platform::kOpenReadWrite | platform::kOpenCreate | platform::kOpenTruncate;
constexpr unsigned short kRecordMode = 0666;

}  // namespace

bool ParseLocalRecord(const char* text, size_t size, LocalRecord* out) {
  // Same limit as the writer, so any text this accepts could also have been written.
  if (size > kRecordMaxSize) return false;
  struct Token {
    const char* p = nullptr;
    size_t n = 0;
  } tokens[5];
  size_t count = 0;
  // Stops after five tokens, so a sixth token and anything past it is ignored.
  for (size_t i = 0; i < size && count < 5;) {
    if (IsBlank(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < size && !IsBlank(text[i])) ++i;
    tokens[count].p = text + start;
    tokens[count].n = i - start;
    ++count;
  }
  LocalRecord record;
  // Only the service and type must be numbers; the magic is taken as it stands and compared by the
  // callers.
  if (count < 3 || !ParseNumber(tokens[1].p, tokens[1].n, &record.service) ||
      !ParseNumber(tokens[2].p, tokens[2].n, &record.type)) {
    return false;
  }
  record.magic.assign(tokens[0].p, tokens[0].n);
  // Missing path or extension tokens leave those fields empty.
  if (count > 3) record.path.assign(tokens[3].p, tokens[3].n);
  if (count > 4) record.extension.assign(tokens[4].p, tokens[4].n);
  *out = std::move(record);
  return true;
}

string FormatLocalRecord(int service, int type, const string& path, const string* extension) {
  string text(kRecordMagic);
  text.push_back('\n');
  AppendNumber(text, service);
  text.push_back('\n');
  AppendNumber(text, type);
  text.push_back('\n');
  text.append(path);
  text.push_back('\n');
  if (extension != nullptr) {
    text.append(*extension);
    text.push_back('\n');
  }
  return text;
}

int WriteLocalRecord(const std::shared_ptr<Content>& target, const string& text) {
  // A record too long to be read back is not written.
  if (!target || text.size() > kRecordMaxSize) return kStorageErrInvalid;
  // Truncating means a shorter record replacing a longer text leaves none of the old bytes behind.
  int result = target->Open(int(kRecordOpenFlags), kRecordMode);
  if (result != 0) return result;
  int writeResult = 0;
  size_t done = 0;
  while (done < text.size()) {
    int written = 0;
    // The remaining bytes are offered again after a partial write; text.size() is at most 4096
    // here, so the int cast cannot overflow.
    int rc = target->Write(text.data() + done, int(text.size() - done), &written);
    if (rc != 0) {
      writeResult = rc;
      break;
    }
    // A short record must not pass for a whole one.
    if (written <= 0) {
      writeResult = kStorageErrInvalid;
      break;
    }
    // Clamped so that a target reporting more than it was given cannot push done past the text.
    done += std::min(size_t(written), text.size() - done);
  }
  int closeResult = target->Close();
  // Close always runs once Open succeeded; its code is returned only when every write succeeded.
  return writeResult != 0 ? writeResult : closeResult;
}

int ReadLocalRecord(const std::shared_ptr<Content>& source, LocalRecord* out, bool* parsed) {
  *parsed = false;
  if (!source) return kStorageErrInvalid;
  int result = source->Open(0, 0);
  if (result != 0) return result;
  // A fixed stack buffer is enough because anything larger than kRecordMaxSize is refused rather
  // than kept.
  char text[kRecordMaxSize];
  size_t size = 0;
  bool oversized = false;
  for (;;) {
    char piece[kRecordReadPiece];
    int got = 0;
    // A failing read, the end (got 0) and a negative count all end the text as gathered so far.
    if (source->Read(piece, kRecordReadPiece, &got) != 0 || got <= 0) break;
    // A count above the requested piece is not trusted and ends the text.
    if (got > kRecordReadPiece) break;
    // For a 4097-byte source, sixteen 256-byte pieces fill 4096 bytes and the seventeenth read
    // trips this check.
    if (size + size_t(got) > kRecordMaxSize) {
      oversized = true;
      break;
    }
    std::memcpy(text + size, piece, size_t(got));
    size += size_t(got);
  }
  source->Close();
  if (!oversized) *parsed = ParseLocalRecord(text, size, out);
  // Success means only that the source opened; the caller must look at *parsed.
  return kStorageOk;
}

int ReadLocalItemRecord(const std::shared_ptr<Content>& source, int type, LocalRecord* out) {
  bool parsed = false;
  int result = ReadLocalRecord(source, out, &parsed);
  if (result != 0) return result;
  string path;
  // Each check returns the same code, so a caller cannot tell a foreign record from a bad path.
  if (!parsed || out->magic != kRecordMagic || out->service != kServiceLocal ||
      out->type != uint32_t(type) || !ConfineLocalPath(out->path, &path)) {
    return kStorageErrInvalid;
  }
  out->path = std::move(path);
  return kStorageOk;
}

}  // namespace AbstractStorage
