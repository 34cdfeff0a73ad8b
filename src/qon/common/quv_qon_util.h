// Small utilities that the online-service libraries and the account manager share: UTF-8
// character counting, the library's SDK version texts, the settings read from the registry
// (above all the server environment name, from which every account-service host is formed), the
// OAuth scopes the system asks for, and the conversions between an id and its JID text.
//
// The settings getters print their refusals with the tag "[qonregistry]:". The environment name
// is read once: the first successful read fills a cache (under a lock, so first readers on
// several threads read the registry one at a time) that nothing empties; a failed read is not
// kept, so the next call reads again.
#pragma once

#include <cstdint>

#include "qon/common/quv_qon_id.h"

// Registry keys.
inline constexpr uint32_t kQuvQonRegKeyEnv = 0x3D9D276C;             // str, 16 characters at most
inline constexpr uint32_t kQuvQonRegKeyDebug = 0x75ACC47D;           // int
inline constexpr uint32_t kQuvQonRegKeySystemLanguage = 0x256E2DC4;  // int
inline constexpr uint32_t kQuvQonRegKeyTestPatch = 0x6423F0A5;       // int

// The environment name's longest form, and the buffer that holds it with its terminator.
inline constexpr uint32_t kQuvQonEnvMaxChars = 16;
inline constexpr uint32_t kQuvQonEnvBufferSize = kQuvQonEnvMaxChars + 1;
// The SDK version buffers.
inline constexpr uint32_t kQuvQonSdkVersionBufferSize = 8;
// The buffer callers give the scope list.
inline constexpr uint32_t kQuvQonHulScopeListBufferSize = 1025;

extern "C" {

// UTF-8 text. A byte below 0x80 is one character, except the control characters other than tab,
// line feed and carriage return; 0xC2-0xDF, 0xE0-0xEF and 0xF0-0xF7 lead characters of 2, 3 and 4
// bytes whose other bytes are 0x80-0xBF. Anything else is kQuvQonUtilErrorInvalidText.
// The number of characters up to the terminator; kQuvQonUtilErrorInvalidArgument for null.
int32_t quvQonUtilNumChars(const char* text);
// 0 and in `out` the address of character n (the terminator when the text is shorter); nothing is
// written on an error. kQuvQonUtilErrorInvalidArgument for a null text or output.
int32_t quvQonUtilGetNthChar(uint32_t n, const char* text, const char** out);

// The version texts in 8-byte buffers, cleared first: 4 ("0.99") and 5 ("00.82");
// QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for a null buffer.
int32_t quvQonGetSdkVersion(char* buffer);
int32_t quvQonGetNavSdkVersion(char* buffer);

// The environment name and its terminator in a buffer of at least kQuvQonEnvBufferSize bytes:
// 0 or more; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT; or the registry's failure (a stored name
// longer than 16 characters is one: the registry reads it into 17 bytes).
int32_t quvQonUtilGetEnv(char* buffer);
// 1 when the switch is set, else 0 (a registry failure is printed and gives 0).
int32_t quvQonUtilGetQonDebug();
int32_t quvQonUtilGetQonTestPatch();
// 0 and mode 0; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for a null address.
int32_t quvQonUtilGetDbgCommerce(int32_t* mode);
// The registry's result, with the code written on success; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT.
int32_t quvQonUtilGetSystemLanguage(int32_t* langCode);
// 0: the date is never set automatically from here.
int32_t quvQonUtilGetDateSetAuto();

// The 19 scope names, joined with ",", in a buffer that is cleared first; a short buffer holds a
// cut list, always terminated. 0; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for a null buffer.
int32_t quvQonManagerUtilGetHulScopeList(char* buffer, uint32_t size);
// The JID text of an id without its resource, in `buffer`: 0 or more; the conversion's error;
// QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for null arguments, a failed measure or a buffer shorter
// than the text (nothing is written then); QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY when the account
// manager's heap has no room.
int32_t quvQonManagerUtilConvertQonIdToJid(const QuvQonId* id, char* buffer, uint32_t size);
// The id of a JID text: 0 or more; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for null arguments and
// texts that do not parse or convert; QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY.
int32_t quvQonManagerUtilConvertJidToQonId(const char* jid, QuvQonId* id);
// 0: there is no system message to show on this processor.
int32_t quvQonManagerUtilSystemMessage(int32_t message);
int32_t quvQonManagerUtilSystemMessageWithUserId(int32_t message, int32_t userId);

// Tests only: empties the environment cache.
void quvQonUtilResetEnvCacheForTest();

}  // extern "C"
