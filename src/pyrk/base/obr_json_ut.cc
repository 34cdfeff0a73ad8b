#include "pyrk/base/obr_json_ut.h"

#include "json/value.h"

namespace obr {
namespace {

// The payload through the unsigned getter for an unsigned value, else the signed one.
uint64_t Signed(const quv::Json::Value& v) {
  if (v.getType() == quv::Json::kUInteger) return v.getUInteger();
  return uint64_t(v.getInteger());
}

// The payload through the signed getter for a signed value, else the unsigned one.
uint64_t Unsigned(const quv::Json::Value& v) {
  if (v.getType() == quv::Json::kInteger) return uint64_t(v.getInteger());
  return v.getUInteger();
}

}  // namespace

int8_t ObrJsonUT::ToInteger8(const quv::Json::Value& v) {
  return int8_t(Signed(v));
}
uint8_t ObrJsonUT::ToUInteger8(const quv::Json::Value& v) {
  return uint8_t(Signed(v));
}
int16_t ObrJsonUT::ToInteger16(const quv::Json::Value& v) {
  return int16_t(Signed(v));
}
uint16_t ObrJsonUT::ToUInteger16(const quv::Json::Value& v) {
  return uint16_t(Signed(v));
}
int32_t ObrJsonUT::ToInteger32(const quv::Json::Value& v) {
  return int32_t(Signed(v));
}
uint32_t ObrJsonUT::ToUInteger32(const quv::Json::Value& v) {
  return uint32_t(Signed(v));
}
int64_t ObrJsonUT::ToInteger64(const quv::Json::Value& v) {
  return int64_t(Signed(v));
}
uint64_t ObrJsonUT::ToUInteger64(const quv::Json::Value& v) {
  return Unsigned(v);
}

}  // namespace obr
