// The game patch version check's porting layer: a recursive mutex and the registry settings it
// reads (online environment, test switch, explicit proxy, system language, fake-finalized
// switch). Results are those of the calls wrapped.
#pragma once

#include <pthread.h>

#include <cstdint>

// Registry keys.
inline constexpr uint32_t kQuvGameUpdateRegKeySystemLanguage = 0x256E2DC4;  // int
inline constexpr uint32_t kQuvGameUpdateRegKeyQonEnv = 0x3D9D276C;          // str, 17 bytes
inline constexpr uint32_t kQuvGameUpdateRegKeyTestPatch = 0x6423F0A5;       // int
inline constexpr uint32_t kQuvGameUpdateRegKeyProxyFlag = 0x396D53E3;       // int
inline constexpr uint32_t kQuvGameUpdateRegKeyProxyServer = 0xFAA01D27;     // str, 256 bytes
inline constexpr uint32_t kQuvGameUpdateRegKeyProxyPort = 0x3EE92DC4;       // int
inline constexpr uint32_t kQuvGameUpdateRegKeyProxyUser = 0xDDFBA1F0;       // str, 65 bytes
inline constexpr uint32_t kQuvGameUpdateRegKeyProxyPassword = 0x04A7EE53;   // str, 65 bytes
inline constexpr uint32_t kQuvGameUpdateRegKeyFakeFinalized = 0x05E1F1A6;   // int

// Buffer sizes of the string settings.
inline constexpr int32_t kQuvGameUpdateEnvBufferSize = 17;
inline constexpr int32_t kQuvGameUpdateProxyServerBufferSize = 256;
inline constexpr int32_t kQuvGameUpdateProxyCredentialBufferSize = 65;

extern "C" {

// A recursive mutex: 0, or -1 when the attribute or the mutex cannot be set up.
int quvNetPthreadMutexInit(pthread_mutex_t* mutex);
int quvNetPthreadMutexDestroy(pthread_mutex_t* mutex);
int quvNetPthreadMutexLock(pthread_mutex_t* mutex);
int quvNetPthreadMutexUnlock(pthread_mutex_t* mutex);

int quvNetRegMgrGetSystemLanguage(int32_t* value);
int quvNetRegMgrGetQonEnv(char* buffer);  // kQuvGameUpdateEnvBufferSize bytes
int quvNetRegMgrGetQonTestPatch(int32_t* value);
int quvNetRegMgrGetQonKwelProxyFlag(int32_t* value);
int quvNetRegMgrGetQonKwelProxySvr(char* buffer);  // kQuvGameUpdateProxyServerBufferSize bytes
int quvNetRegMgrGetQonKwelProxyPort(int32_t* value);
int quvNetRegMgrGetQonKwelProxyUser(char* buffer);  // kQuvGameUpdateProxyCredentialBufferSize
int quvNetRegMgrGetQonKwelProxyPwd(char* buffer);   // kQuvGameUpdateProxyCredentialBufferSize
int quvNetRegMgrGetFakeFinalized(int32_t* value);

}  // extern "C"
