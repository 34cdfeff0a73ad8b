// Result codes of the zQle XML core and of its low-level interface.
//
// The core works with its own internal codes (`zQResult`); every interface translates them into
// its own family before they leave the library: the low-level interface (quv::zQle) through
// zQResultToResult_t below, the high-level interface (quv::Xml) through its own table.
#pragma once

#include <cstdint>

using zQResult = int32_t;

namespace zqle_detail {
constexpr int32_t Code(uint32_t v) {
  return static_cast<int32_t>(v);
}
}  // namespace zqle_detail

// Internal results of the core.
constexpr zQResult kZQOk = 0;
constexpr zQResult kZQAlreadyInitialized = zqle_detail::Code(0x00850000);
constexpr zQResult kZQExpandRetry = zqle_detail::Code(0x00850001);  // expand callback: search again
constexpr zQResult kZQOutOfMemory = zqle_detail::Code(0x80850000);
constexpr zQResult kZQNotInitialized = zqle_detail::Code(0x80850001);
constexpr zQResult kZQInvalidArgument = zqle_detail::Code(0x80850002);
constexpr zQResult kZQNotSupported = zqle_detail::Code(0x80850004);
// Codes of the family that the core never produces; the interfaces still translate them.
constexpr zQResult kZQReserved6 = zqle_detail::Code(0x80850006);
constexpr zQResult kZQReserved7 = zqle_detail::Code(0x80850007);
constexpr zQResult kZQReserved8 = zqle_detail::Code(0x80850008);
constexpr zQResult kZQUnexpectedEnd = zqle_detail::Code(0x8085000A);
constexpr zQResult kZQInvalidCharRef = zqle_detail::Code(0x8085000B);
constexpr zQResult kZQTagMismatch = zqle_detail::Code(0x8085000D);
constexpr zQResult kZQTokenNotAllowed = zqle_detail::Code(0x80850011);
constexpr zQResult kZQGtExpected = zqle_detail::Code(0x80850013);
constexpr zQResult kZQEqExpected = zqle_detail::Code(0x80850014);
constexpr zQResult kZQEntityNotClosed = zqle_detail::Code(0x80850015);
constexpr zQResult kZQCommentNotClosed = zqle_detail::Code(0x80850016);
constexpr zQResult kZQCdataNotClosed = zqle_detail::Code(0x80850017);
constexpr zQResult kZQAttrNotQuoted = zqle_detail::Code(0x80850019);
constexpr zQResult kZQBadUtf8Length = zqle_detail::Code(0x80850020);
constexpr zQResult kZQNoHandler = zqle_detail::Code(0x80850024);
constexpr zQResult kZQPiNotClosed = zqle_detail::Code(0x80850025);
constexpr zQResult kZQContentAfterRoot = zqle_detail::Code(0x80850026);
constexpr zQResult kZQNoRoot = zqle_detail::Code(0x80850027);
constexpr zQResult kZQDoctypeNotClosed = zqle_detail::Code(0x80850029);
constexpr zQResult kZQDuplicateAttr = zqle_detail::Code(0x8085002A);
constexpr zQResult kZQNeedMoreData = zqle_detail::Code(0x80850100);
constexpr zQResult kZQRefused = zqle_detail::Code(0x80850101);
constexpr zQResult kZQNodeNotFound = zqle_detail::Code(0x80850205);
constexpr zQResult kZQReadOnly = zqle_detail::Code(0x80850209);
constexpr zQResult kZQTooManyAttrs = zqle_detail::Code(0x8085020B);
constexpr zQResult kZQElementTableFull = zqle_detail::Code(0x8085020C);
constexpr zQResult kZQAttrTableFull = zqle_detail::Code(0x8085020D);
constexpr zQResult kZQNotPacked = zqle_detail::Code(0x8085020E);
constexpr zQResult kZQWrongNodeKind = zqle_detail::Code(0x8085020F);
constexpr zQResult kZQSizeLimit = zqle_detail::Code(0x80850210);
constexpr zQResult kZQCharOutOfRange = zqle_detail::Code(0x80850500);
constexpr zQResult kZQBadDecimal = zqle_detail::Code(0x80850502);
constexpr zQResult kZQBadHex = zqle_detail::Code(0x80850503);

namespace quv::zQle {

// Results of the low-level interface. The positive ones are not errors.
constexpr int32_t kResultOk = 0;
constexpr int32_t kResultUnknownPositive = zqle_detail::Code(0x84D0);
constexpr int32_t kResultNeedMoreData = zqle_detail::Code(0x84D1);
constexpr int32_t kResultAlreadyInitialized = zqle_detail::Code(0x84D2);
constexpr int32_t kResultNoMemory = zqle_detail::Code(0x800084D0);
constexpr int32_t kResultNotInitialized = zqle_detail::Code(0x800084D1);
constexpr int32_t kResultInvalidArgument = zqle_detail::Code(0x800084D2);
constexpr int32_t kResultUnknownError = zqle_detail::Code(0x800084D3);
constexpr int32_t kResultNoHandler = zqle_detail::Code(0x800084F4);
constexpr int32_t kResultDuplicateAttr = zqle_detail::Code(0x800084FA);
constexpr int32_t kResultRefused = zqle_detail::Code(0x800085D1);
constexpr int32_t kResultSizeLimit = zqle_detail::Code(0x800086E0);

// Translates an internal result into the low-level family.
int32_t zQResultToResult_t(zQResult result);

}  // namespace quv::zQle
