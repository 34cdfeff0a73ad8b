// JSON numbers as fixed-width integers: the value's 64-bit payload cut to the width, without
// range checks (300 as 8 bits is 44). A value that is no number gives 0; a null value asks the
// document's null-access callback.
#pragma once

#include <cstdint>

namespace quv::Json {
class Value;
}

namespace obr {

class ObrJsonUT {
 public:
  static int8_t ToInteger8(const quv::Json::Value& v);
  static uint8_t ToUInteger8(const quv::Json::Value& v);
  static int16_t ToInteger16(const quv::Json::Value& v);
  static uint16_t ToUInteger16(const quv::Json::Value& v);
  static int32_t ToInteger32(const quv::Json::Value& v);
  static uint32_t ToUInteger32(const quv::Json::Value& v);
  static int64_t ToInteger64(const quv::Json::Value& v);
  static uint64_t ToUInteger64(const quv::Json::Value& v);
};

}  // namespace obr
