/*
 * Turns texts into task values and back, and maps service error codes into the Tesvin family.
 * Every function is static and independent of the others. Both text readers go through
 * cnvString2Val, so an empty text gives 0 for param words and for 32-bit values alike. Writers
 * format with "%u" or "%08x" and report failure only where the buffer's formatting can fail.
 */
#include "pyrk/tasks/obr_task_cnv.h"

#include <cstring>

#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_log.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/tasks/obr_task_result.h"

namespace obr {
namespace {

constexpr int kLocPyrkFailed = 163;

}  // namespace

QuvPyrkTaskParam ObrTaskParamCnv::cnvString2Param(const obrstring& text) {
  return QuvPyrkTaskParam{cnvString2Val(text)};
}

unsigned ObrTaskParamCnv::cnvString2Val(const obrstring& text) {
  // An empty text is answered with 0 before the parser is called.
  return text.empty() ? 0 : ObrUT::toUInteger(text, nullptr);
}

int ObrTaskParamCnv::cnvVal2String(const QuvPyrkTaskParam& param, obrstring& out) {
  return ObrTaskValueCnv::cnvVal2String_int32(param.value, out);
}

int ObrTaskValueCnv::cnvString2Val_int32(const obrstring& text) {
  // The unsigned value is reinterpreted, so texts above 2147483647 turn negative, for example
  // "4294967295" gives -1.
  return int(ObrTaskParamCnv::cnvString2Val(text));
}

int ObrTaskValueCnv::cnvVal2String_int32(unsigned value, obrstring& out) {
  out = ObrUT::formatString("%u", value);
  return 0;
}

int ObrTaskValueCnv::ConvertTaskIdToString(int id, obrstring& out) {
  ObrBuffer text;
  int rc = text.format("%08x", unsigned(id));
  if (rc != 0) return rc;
  // The buffer's size counts a terminator, so size() - 1 keeps just the eight digits.
  out.assign(reinterpret_cast<const char*>(text.begin()), text.size() - 1);
  return 0;
}

int ObrTaskValueCnv::ConvertStringToTaskId(const obrstring& text, int& out) {
  const char* s = text.c_str();
  if (std::strlen(s) != 8) return kObrErrInvalidArgument;
  unsigned value = 0;
  for (int i = 0; i < 8; ++i) {
    int digit = ObrUT::hexDigit(s[i]);
    if (digit < 0) return kObrErrInvalidArgument;
    // Each digit shifts the value four bits left; "0000001A" builds 0, ..., 1, then 0x1A, which is
    // 26.
    value = value << 4 | unsigned(digit);
  }
  out = int(value);
  return 0;
}

int ObrTaskErrorCnv::convertPyrkErrorToTesvinError(int code) {
  switch (code) {
    case 0:
      return 0;
    case kObrErrNoHeap:
      return kTesvinErrNoMemory;
    case kObrErrInvalidArgument:
      return kTesvinErrInvalidArgument;
    case kObrErrNotSupported:
      return kTesvinErrNotSupported;
    case kObrErrInvalidState:
      return kTesvinErrRefused;
    case kObrErrFailed:
      ObrLogError(kObrUnitErrorCnv, kLocPyrkFailed, "\n");
      return kTesvinErrFailed;
    default:
      break;
  }
  // Codes already in the Tesvin range pass through unchanged, and every mapped code above lands in
  // that range, so converting twice gives the same answer as converting once.
  if (code >= kTesvinErrNotFound && code <= kTesvinErrBadLocus) return code;
  return kTesvinErrNotFound;
}

}  // namespace obr
