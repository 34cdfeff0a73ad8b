#include "xml/core/zqle_result.h"

namespace quv::zQle {
namespace {

// Each internal range maps onto a low-level range of the same length.
struct Range {
  uint32_t first;
  uint32_t last;
  uint32_t target;
};
constexpr Range kRanges[] = {
    {0x80850000u, 0x8085002Au, 0x800084D0u}, {0x80850101u, 0x80850103u, 0x800085D1u},
    {0x80850200u, 0x80850210u, 0x800086D0u}, {0x80850300u, 0x80850300u, 0x800087D0u},
    {0x80850500u, 0x80850503u, 0x800089D0u}, {0x80850600u, 0x80850602u, 0x80008AD0u},
};

}  // namespace

int32_t zQResultToResult_t(zQResult result) {
  if (result == kZQOk) return kResultOk;
  if (result == kZQAlreadyInitialized) return kResultAlreadyInitialized;
  // Need-more-data leaves its family: callers treat it as a positive "go on".
  if (result == kZQNeedMoreData) return kResultNeedMoreData;
  const uint32_t u = static_cast<uint32_t>(result);
  for (const Range& r : kRanges) {
    if (u >= r.first && u <= r.last) return static_cast<int32_t>(r.target + (u - r.first));
  }
  return result < 0 ? kResultUnknownError : kResultUnknownPositive;
}

}  // namespace quv::zQle
