#include "pyrk/acts/obr_resume_rule.h"

#include <algorithm>
#include <cstring>

#include "core/quv_kernel.h"
#include "core/quv_rtc.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_http_reader.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

constexpr unsigned kCompareChunk = 4096;

constexpr int kStatusOk = 200;
constexpr int kStatusPartial = 206;
constexpr int kStatusNotModified = 304;
constexpr int kStatusRangeNotSatisfiable = 416;

// Sends a GET for url on the reader's own transaction, from `from` on (a Range above 0), with the
// condition header given (or none), and reads the answer's status; no byte of its body is read.
int Ask(ObrHttpReader& http, const char* url, uint64_t from, const char* condition,
        const char* value, int& status) {
  http.close();
  http.setIfRange(nullptr);
  if (int rc = ObrHttpReader::checkScheme(url); rc < 0) return rc;
  ObrHttpTransaction& t = http.transaction();
  if (int rc = http.createTransaction(t, url, "GET", int64_t(from)); rc < 0) return rc;
  if (condition != nullptr) {
    if (int rc = t.setRequestHeader(condition, value); rc < 0) return rc;
  }
  if (int rc = t.sendRequest(nullptr, 0); rc < 0) return rc;
  if (int rc = http.checkUserCancelled(); rc < 0) return rc;
  return t.getStatusCode(status);
}

int CheckEnd(ObrHttpReader& http, const char* url, int fd, uint64_t length,
             const ObrResumeRule::CancelObj& cancel, ObrResumeRule::Verdict& out);

// With a strong validator: is the resource still the one it names?
int CheckValidated(ObrHttpReader& http, const char* url, int fd, uint64_t length,
                   const obrstring& validator, const ObrResumeRule::CancelObj& cancel,
                   ObrResumeRule::Verdict& out) {
  using Verdict = ObrResumeRule::Verdict;
  // A stored validator is a modification date, or else an ETag (quoted or not: it is only ever
  // compared as it stands).
  QuvRtcTick at = 0;
  const bool etag = quvRtcParseDateTime(&at, validator.c_str()) != 0;
  int status = 0;
  int rc =
      Ask(http, url, 0, etag ? "If-None-Match" : "If-Modified-Since", validator.c_str(), status);
  if (rc < 0) return rc;
  if (status == kStatusNotModified) {
    // The server's own comparison; a validator it names beside it must be the stored one.
    obrstring named;
    http.getResponseHeader(etag ? "ETag" : "Last-Modified", named);
    if (!etag && named.empty()) {
      // Not modified since the date says only that the resource is not newer: an older release
      // put back answers so too, and a 304 need not name its date. Its end decides.
      return CheckEnd(http, url, fd, length, cancel, out);
    }
    out = named.empty() || named == validator ? Verdict::kSame : Verdict::kUndecided;
    return 0;
  }
  if (status != kStatusOk || (rc = http.checkStatusCode(http.transaction())) < 0) {
    return kObrErrHttpStatus;
  }
  if (ObrResumeRule::CheckLength(http, length) < 0) {
    out = Verdict::kChanged;
    return 0;
  }
  // A server that ignores the condition still names the resource's validator.
  obrstring answer;
  http.getValidator(answer);
  if (answer == validator) {
    out = Verdict::kSame;
    return 0;
  }
  // Another validator: a new release, whose first bytes almost always tell; or the same bytes
  // tagged anew (a date touched, two servers of one name), which only all its bytes can tell.
  bool same = false;
  rc = ObrResumeRule::CompareWithFile(http, fd, 0, std::min(length, ObrResumeRule::kOverlap),
                                      cancel, same);
  if (rc < 0) return rc;
  out = same ? Verdict::kUndecided : Verdict::kChanged;
  return 0;
}

// Without one: the bytes below the resource's end, when the server answers that range.
int CheckEnd(ObrHttpReader& http, const char* url, int fd, uint64_t length,
             const ObrResumeRule::CancelObj& cancel, ObrResumeRule::Verdict& out) {
  using Verdict = ObrResumeRule::Verdict;
  const uint64_t from = length - std::min(length, ObrResumeRule::kOverlap);
  if (from == 0) return ObrResumeRule::CheckWhole(http, url, fd, length, cancel, out);
  int status = 0;
  if (int rc = Ask(http, url, from, nullptr, nullptr, status); rc < 0) return rc;
  if (status == kStatusRangeNotSatisfiable) {
    // The resource has no byte at an offset below the item's length.
    out = Verdict::kChanged;
    return 0;
  }
  if (status == kStatusOk) {
    // The range ignored: the whole resource, of which only a length of another size tells.
    uint64_t served = UINT64_MAX;
    http.transaction().getContentLength(served);
    out = served != UINT64_MAX && served != length ? Verdict::kChanged : Verdict::kUndecided;
    return 0;
  }
  if (status != kStatusPartial) return kObrErrHttpStatus;
  // A part that is not the range asked for (one from byte 0, say) is no answer to it.
  if (http.checkStatusCode(http.transaction()) < 0) {
    out = Verdict::kUndecided;
    return 0;
  }
  if (ObrResumeRule::CheckLength(http, length) < 0) {
    out = Verdict::kChanged;
    return 0;
  }
  // A part that ends before the resource's end (a server may send less than the range asked
  // for): its own bytes are compared, and the rest is left to the whole compare.
  obrstring range;
  int64_t first = 0, last = 0, complete = 0;
  http.getResponseHeader("Content-Range", range);
  if (!ObrHttpReader::parseContentRange(range.c_str(), first, last, complete)) {
    out = Verdict::kUndecided;
    return 0;
  }
  const uint64_t end = std::min(length, uint64_t(last) + 1);
  bool same = false;
  int rc = ObrResumeRule::CompareWithFile(http, fd, from, end - from, cancel, same);
  if (rc < 0) return rc;
  out = !same ? Verdict::kChanged : end < length ? Verdict::kUndecided : Verdict::kSame;
  return 0;
}

}  // namespace

uint64_t ObrResumeRule::Overlap(uint64_t offset, const obrstring& validator) {
  if (offset == 0 || ObrHttpReader::isStrongValidator(validator.c_str())) return 0;
  return std::min<uint64_t>(offset, kOverlap);
}

void ObrResumeRule::SetCondition(ObrHttpReader& http, uint64_t offset, uint64_t overlap,
                                 const obrstring& validator) {
  http.setIfRange(offset > 0 && overlap == 0 ? validator.c_str() : nullptr);
}

bool ObrResumeRule::StartsOver(const ObrHttpReader& http, uint64_t asked) {
  return http.position() != int64_t(asked);
}

int ObrResumeRule::CheckLength(const ObrReader& reader, uint64_t length) {
  uint64_t resource = 0;
  // A resource of length 0 reads nothing; an answer without a length is checked at its end.
  if (length == 0 || reader.getLength(&resource) != 0) return 0;
  return resource == length ? 0 : kObrErrHttpStatus;
}

int ObrResumeRule::CompareWithFile(ObrReader& reader, int fd, uint64_t at, uint64_t count,
                                   const CancelObj& cancel, bool& same) {
  unsigned char served[kCompareChunk], local[kCompareChunk];
  const uint64_t end = at + count;
  same = true;
  while (same && at < end) {
    if (cancel.IsCanceled()) return kObrErrCanceled;
    uint64_t n = 0;
    int rc = reader.read(served, std::min<uint64_t>(end - at, sizeof served), &n);
    if (rc < 0) return rc;
    // A source that ends below the end is not the one those bytes came from.
    same = n > 0 && quvKernelPread(fd, local, size_t(n), int64_t(at)) == int32_t(n) &&
           std::memcmp(served, local, size_t(n)) == 0;
    at += n;
  }
  return 0;
}

int ObrResumeRule::Check(ObrHttpReader& http, const char* url, int fd, uint64_t length,
                         const obrstring& validator, const CancelObj& cancel, Verdict& out) {
  out = Verdict::kSame;
  if (length == 0) return 0;  // nothing to tell apart
  int rc = ObrHttpReader::isStrongValidator(validator.c_str())
               ? CheckValidated(http, url, fd, length, validator, cancel, out)
               : CheckEnd(http, url, fd, length, cancel, out);
  http.close();
  return rc;
}

int ObrResumeRule::CheckWhole(ObrHttpReader& http, const char* url, int fd, uint64_t length,
                              const CancelObj& cancel, Verdict& out) {
  http.setIfRange(nullptr);
  int rc = http.open(url, 0);
  bool same = false;
  if (rc >= 0 && CheckLength(http, length) == 0) {
    rc = CompareWithFile(http, fd, 0, length, cancel, same);
    if (rc >= 0 && same && http.getLength(nullptr) != 0) {
      // An answer without a length: the same only when it ends there.
      unsigned char more = 0;
      uint64_t count = 0;
      rc = http.read(&more, 1, &count);
      same = count == 0;
    }
  }
  http.close();
  if (rc < 0) return rc;
  out = same ? Verdict::kSame : Verdict::kChanged;
  return 0;
}

bool ObrResumeRule::Storable(const obrstring& validator) {
  return ObrHttpReader::isStrongValidator(validator.c_str()) &&
         validator.find_first_of("\r\n") == obrstring::npos;
}

}  // namespace obr
