#include "pyrk/acts/obr_resume_rule.h"

#include <algorithm>
#include <cstring>

#include "core/quv_kernel.h"
#include "pyrk/base/obr_http_reader.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

constexpr unsigned kCompareChunk = 4096;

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
                                   const mox::common::cancel_obj::CancelObj& cancel, bool& same) {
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

bool ObrResumeRule::Storable(const obrstring& validator) {
  return ObrHttpReader::isStrongValidator(validator.c_str()) &&
         validator.find_first_of("\r\n") == obrstring::npos;
}

}  // namespace obr
