// The transfer service's log lines. A failure worth logging is one line:
//   "[PYRK] ERROR [%04X][%d]" with the reporting unit's number and a location within it,
// followed by a detail (an error code as "%x", a path, or nothing) and the line end. The whole
// line goes out in one print, so lines of two threads never interleave.
#pragma once

namespace obr {

// Numbers of the units that report.
inline constexpr unsigned kObrUnitTask = 0x1005;
inline constexpr unsigned kObrUnitActTesvinEmu = 0x1006;
inline constexpr unsigned kObrUnitFileUT = 0x1007;
inline constexpr unsigned kObrUnitJobManager = 0x1009;
inline constexpr unsigned kObrUnitTesvinBitmap = 0x1011;
inline constexpr unsigned kObrUnitTaskExecute = 0x1013;
inline constexpr unsigned kObrUnitContentId = 0x1014;
inline constexpr unsigned kObrUnitDownloadTask = 0x1015;
inline constexpr unsigned kObrUnitBroadcaster = 0x1016;
inline constexpr unsigned kObrUnitFactory = 0x1017;
inline constexpr unsigned kObrUnitPatchVersion = 0x1018;
inline constexpr unsigned kObrUnitTesvinTask = 0x1019;
inline constexpr unsigned kObrUnitErrorCnv = 0x1020;

// The error line with a printf-formatted detail ("\n" for none); a missing line end is added.
void ObrLogError(unsigned unit, int location, const char* detail_format, ...)
    __attribute__((format(printf, 3, 4)));
// The same with the code as "%x".
void ObrLogErrorCode(unsigned unit, int location, int code);

}  // namespace obr
