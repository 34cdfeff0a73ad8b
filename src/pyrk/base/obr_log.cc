/*
 * Builds each error line in one std::string (prefix, unit and location, formatted detail, line
 * end) and prints it with a single call.
 */
#include "pyrk/base/obr_log.h"

#include <cstdio>
#include <string>

#include "platform/log.h"
#include "pyrk/base/obr_vformat.h"

namespace obr {

void ObrLogError(unsigned unit, int location, const char* detail_format, ...) {
  std::string line = "[PYRK] ERROR [";
  char head[32];
  // Only the unit's low 16 bits are printed: unit 0x1005 with location 3 gives "1005][3]".
  std::snprintf(head, sizeof head, "%04X][%d]", unit & 0xFFFFu, location);
  line += head;
  va_list args;
  va_start(args, detail_format);
  AppendVFormat(line, detail_format, args);
  va_end(args);
  if (line.back() != '\n') line += '\n';
  platform::Printf("%s", line.c_str());
}

void ObrLogErrorCode(unsigned unit, int location, int code) {
  ObrLogError(unit, location, "%x\n", unsigned(code));
}

}  // namespace obr
