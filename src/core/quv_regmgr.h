// The settings registry: the read-only store of system settings that the main system writes to
// "/user/settings/system.yol". `quvRegMgrModuleStart` loads the whole file into memory once, at
// start-up, before any other thread exists; afterwards the getters answer from memory on any
// thread without a lock. The setters and the initial-value getters exist for callers that fall
// back on their own defaults: they always answer "not supported".
#pragma once

#include <cstdint>

// Result codes of the registry (family 0x800D).
inline constexpr int32_t kQuvRegMgrOk = 0;
inline constexpr int32_t kQuvRegMgrErrHeadHash = static_cast<int32_t>(0x800D0003);
inline constexpr int32_t kQuvRegMgrErrRecordHash = static_cast<int32_t>(0x800D0004);
inline constexpr int32_t kQuvRegMgrErrValueHash = static_cast<int32_t>(0x800D0005);
inline constexpr int32_t kQuvRegMgrErrVersionZero = static_cast<int32_t>(0x800D0102);
inline constexpr int32_t kQuvRegMgrErrNoSuchKey = static_cast<int32_t>(0x800D0105);
inline constexpr int32_t kQuvRegMgrErrWrongType = static_cast<int32_t>(0x800D0107);
inline constexpr int32_t kQuvRegMgrErrWrongLength = static_cast<int32_t>(0x800D0108);
inline constexpr int32_t kQuvRegMgrErrInvalidParam = static_cast<int32_t>(0x800D0202);
inline constexpr int32_t kQuvRegMgrErrNotSupported = static_cast<int32_t>(0x800D0219);
inline constexpr int32_t kQuvRegMgrErrOpen = static_cast<int32_t>(0x800D0402);
inline constexpr int32_t kQuvRegMgrErrShortFile = static_cast<int32_t>(0x800D0482);
inline constexpr int32_t kQuvRegMgrErrNotStarted = static_cast<int32_t>(0x800D0603);
// After a failed load every getter answers the load error with these bits added
// (0x800D0402 becomes 0x800D8402).
inline constexpr int32_t kQuvRegMgrLoadErrorBits = static_cast<int32_t>(0x800D8000);

// Key ids read by the daemon core and the network.
inline constexpr uint32_t kQuvRegKeyServiceSwitch =
    0x2FC37DA1;  // int: 1 lets the transfer service start
inline constexpr uint32_t kQuvRegKeyUpdaterOff = 0x2F427CA1;  // int: 1 keeps the update daemon off
inline constexpr uint32_t kQuvRegKeyNetSwitchA = 0x3004216C;  // int: network switch
inline constexpr uint32_t kQuvRegKeyNetSwitchB = 0x1FA56E2D;  // int: network switch
inline constexpr uint32_t kQuvRegKeyUsbPowerAtStart =
    0xC6FFA0F0;                                             // int: non-zero powers USB at start
inline constexpr uint32_t kQuvRegKeyTimeZone = 0x226D2DC4;  // int: time-zone index
inline constexpr uint32_t kQuvRegKeyAutoDaylightSaving = 0x56E7241D;  // int
inline constexpr uint32_t kQuvRegKeyDaylightSaving = 0x28C27DA1;      // int
inline constexpr uint32_t kQuvRegKeyNetworkTimeOffset = 0xEB46E324;   // bin, 8 bytes
inline constexpr uint32_t kQuvRegKeySystemSwVersion = 0xEC5AE324;     // int
inline constexpr uint32_t kQuvRegKeyDeviceName = 0x51E6241D;          // str
inline constexpr uint32_t kQuvRegKeyRemoteWake = 0xECD1E024;          // int
inline constexpr uint32_t kQuvRegKeyApSwitch = 0x33412CC4;            // int
inline constexpr uint32_t kQuvRegKeyApSsid = 0x47CE261D;              // str, read with 33 bytes
inline constexpr uint32_t kQuvRegKeyApKey = 0xB83023EE;               // str, read with 65 bytes
inline constexpr uint32_t kQuvRegKeyApStartOption = 0x7800C07D;       // int

extern "C" {

// Loads "/user/settings/system.yol". Always returns 0: a failure is kept and every getter
// answers it (with kQuvRegMgrLoadErrorBits added).
int quvRegMgrModuleStart();

// 0 and the integer of an integer key.
int quvRegMgrGetInt(uint32_t key_id, int32_t* value);
// 0 and the string of a string key; `length` must hold the stored size (terminator included).
// The string is copied up to its terminator and the rest of the buffer is zero-filled.
int quvRegMgrGetStr(uint32_t key_id, char* buffer, int32_t length);
// 0 and exactly `length` bytes; `length` must equal the stored size and lie in 1..2047.
int quvRegMgrGetBin(uint32_t key_id, void* buffer, int32_t length);
// The same answers as quvRegMgrGetInt and quvRegMgrGetBin without a line for any failure, for
// callers to whom a missing key is the normal case (the wake check reads every credential slot
// on a request that anybody on the network may send).
int quvRegMgrGetIntQuiet(uint32_t key_id, int32_t* value);
int quvRegMgrGetBinQuiet(uint32_t key_id, void* buffer, int32_t length);
// The file's version word, or the error.
int quvRegMgrGetVersion();
// 3 when the registry is not usable or `value` is non-zero, else 0.
int quvRegMgrCheckError(int value);

// Not supported: each returns kQuvRegMgrErrNotSupported and changes nothing.
int quvRegMgrSetInt(uint32_t key_id, int32_t value);
int quvRegMgrSetStr(uint32_t key_id, const char* value, int32_t length);
int quvRegMgrSetBin(uint32_t key_id, const void* value, int32_t length);
int quvRegMgrGetIntInitVal(uint32_t key_id, int32_t* value);
int quvRegMgrGetStrInitVal(uint32_t key_id, char* buffer, int32_t length);
int quvRegMgrGetBinInitVal(uint32_t key_id, void* buffer, int32_t length);
int quvRegMgrSetInitLevel(int32_t level);
int quvRegMgrResetVal(uint32_t key_id);

}  // extern "C"
