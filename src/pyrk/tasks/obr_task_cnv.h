// Conversions between texts and the task model's values: task param words, 32-bit values and
// task ids (eight hexadecimal digits in folder names), and the map from the service's errors to
// the progressive-install (Tesvin) family. All static, without state.
#pragma once

#include "pyrk/base/obr_allocator.h"
#include "pyrk/tasks/quv_pyrk_task_types.h"

namespace obr {

class ObrTaskParamCnv {
 public:
  // Empty: 0; else the text as an unsigned decimal number, as a 32-bit strtoul reads it.
  static QuvPyrkTaskParam cnvString2Param(const obrstring& text);
  static unsigned cnvString2Val(const obrstring& text);
  // out = the word as "%u". Always 0.
  static int cnvVal2String(const QuvPyrkTaskParam& param, obrstring& out);
  static unsigned cnvParam2Val(const QuvPyrkTaskParam& param) { return param.value; }
};

class ObrTaskValueCnv {
 public:
  // Empty: 0; else as a 32-bit strtoul, base 10.
  static int cnvString2Val_int32(const obrstring& text);
  // out = "%u". Always 0.
  static int cnvVal2String_int32(unsigned value, obrstring& out);
  // out = eight lower-case hexadecimal digits: 0, or kObrErrNoMemory with out unchanged.
  static int ConvertTaskIdToString(int id, obrstring& out);
  // The text up to its first NUL must be exactly eight hexadecimal digits (either case): then
  // out = their value (above 0x7FFFFFFF negative) and 0; else kObrErrInvalidArgument, out
  // unchanged.
  static int ConvertStringToTaskId(const obrstring& text, int& out);
};

class ObrTaskErrorCnv {
 public:
  // 0 stays 0; 0x80990003, 04, 06, 07, 08 become 0x80B20003, 04, 0E, 0F, 02 (08 is logged);
  // 0x80B20001 to 0x80B20010 stay; anything else, positive values included, is 0x80B20001.
  static int convertPyrkErrorToTesvinError(int code);
};

}  // namespace obr
