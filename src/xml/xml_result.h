// Result codes of the quv::Xml interface (family 0x8085). The positive codes are not errors.
// The core's internal codes have the same form but other meanings; zQResultToResultType
// translates them, and no internal code leaves the interface untranslated.
#pragma once

#include <cstdint>

namespace quv::Xml {

namespace detail {
constexpr int32_t Code(uint32_t v) {
  return static_cast<int32_t>(v);
}
}  // namespace detail

constexpr int32_t kOk = 0;
constexpr int32_t kNeedMoreData = detail::Code(0x00850001);
constexpr int32_t kHandlerRefused = detail::Code(0x00850002);
constexpr int32_t kAlreadyInitialized = detail::Code(0x00850003);
constexpr int32_t kCoreError = detail::Code(0x80850000);  // a core error without a code of its own
constexpr int32_t kNoMemory = detail::Code(0x80850001);
constexpr int32_t kNotInitialized = detail::Code(0x80850002);
constexpr int32_t kInvalidArgument = detail::Code(0x80850003);
constexpr int32_t kNotSupported = detail::Code(0x80850004);
constexpr int32_t kReserved5 = detail::Code(0x80850005);
constexpr int32_t kReserved6 = detail::Code(0x80850006);
constexpr int32_t kReserved7 = detail::Code(0x80850007);
constexpr int32_t kUnexpectedEnd = detail::Code(0x80850008);
constexpr int32_t kInvalidCharRef = detail::Code(0x80850009);
constexpr int32_t kTagMismatch = detail::Code(0x8085000A);
constexpr int32_t kTokenNotAllowed = detail::Code(0x8085000B);  // also: reference out of range
constexpr int32_t kBadDecimal = detail::Code(0x8085000C);
constexpr int32_t kBadHex = detail::Code(0x8085000D);
constexpr int32_t kGtExpected = detail::Code(0x8085000E);
constexpr int32_t kEqExpected = detail::Code(0x8085000F);
constexpr int32_t kEntityNotClosed = detail::Code(0x80850010);
constexpr int32_t kAttrNotQuoted = detail::Code(0x80850011);
constexpr int32_t kCommentNotClosed = detail::Code(0x80850012);
constexpr int32_t kCdataNotClosed = detail::Code(0x80850013);
constexpr int32_t kDoctypeNotClosed = detail::Code(0x80850014);
constexpr int32_t kBadUtf8Length = detail::Code(0x80850015);
constexpr int32_t kNoHandler = detail::Code(0x80850016);
constexpr int32_t kPiNotClosed = detail::Code(0x80850017);
constexpr int32_t kContentAfterRoot = detail::Code(0x80850018);
constexpr int32_t kNoRoot = detail::Code(0x80850019);
constexpr int32_t kDuplicateAttr = detail::Code(0x8085001A);
constexpr int32_t kNoNodeList = detail::Code(0x80850200);  // also: a size limit of the store
constexpr int32_t kNodeNotFound = detail::Code(0x80850201);
constexpr int32_t kReadOnly = detail::Code(0x80850202);
constexpr int32_t kElementTableFull = detail::Code(0x80850203);
constexpr int32_t kAttrTableFull = detail::Code(0x80850204);
constexpr int32_t kTooManyAttrs = detail::Code(0x80850205);
constexpr int32_t kNotPacked = detail::Code(0x80850209);
constexpr int32_t kWrongNodeKind = detail::Code(0x8085020A);

// Translates a core result (zQResult) into this interface's codes.
int zQResultToResultType(int coreResult);

}  // namespace quv::Xml
