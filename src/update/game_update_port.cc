/*
 * Implements the porting layer's C entry points on top of the platform's pthread and registry
 * calls. Each registry getter reads one fixed key, reading strings into a buffer of the size the
 * header gives, and returns the registry call's result unchanged.
 */
#include "update/game_update_port.h"

#include "core/quv_pthread.h"
#include "core/quv_regmgr.h"

extern "C" {

// The mutex is recursive, so a thread that already holds it can lock it again without deadlocking.
int quvNetPthreadMutexInit(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (quvPthreadMutexattrInit(&attr) != 0) return -1;
  int rc = quvPthreadMutexattrSettype(&attr, QUV_PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = quvPthreadMutexInit(mutex, &attr, "QuvGameUpdate");
  // The attribute is destroyed once it exists, whether or not the mutex was set up; any nonzero
  // result becomes -1.
  quvPthreadMutexattrDestroy(&attr);
  return rc == 0 ? 0 : -1;
}

int quvNetPthreadMutexDestroy(pthread_mutex_t* mutex) {
  return quvPthreadMutexDestroy(mutex);
}

int quvNetPthreadMutexLock(pthread_mutex_t* mutex) {
  return quvPthreadMutexLock(mutex);
}

int quvNetPthreadMutexUnlock(pthread_mutex_t* mutex) {
  return quvPthreadMutexUnlock(mutex);
}

int quvNetRegMgrGetSystemLanguage(int32_t* value) {
  return quvRegMgrGetInt(kQuvGameUpdateRegKeySystemLanguage, value);
}

int quvNetRegMgrGetQonEnv(char* buffer) {
  // 17 bytes, the same as the env buffer of GameUpdateHttp that receives it.
  return quvRegMgrGetStr(kQuvGameUpdateRegKeyQonEnv, buffer, kQuvGameUpdateEnvBufferSize);
}

int quvNetRegMgrGetQonTestPatch(int32_t* value) {
  return quvRegMgrGetInt(kQuvGameUpdateRegKeyTestPatch, value);
}

int quvNetRegMgrGetQonKwelProxyFlag(int32_t* value) {
  return quvRegMgrGetInt(kQuvGameUpdateRegKeyProxyFlag, value);
}

int quvNetRegMgrGetQonKwelProxySvr(char* buffer) {
  return quvRegMgrGetStr(kQuvGameUpdateRegKeyProxyServer, buffer,
                         kQuvGameUpdateProxyServerBufferSize);
}

int quvNetRegMgrGetQonKwelProxyPort(int32_t* value) {
  return quvRegMgrGetInt(kQuvGameUpdateRegKeyProxyPort, value);
}

int quvNetRegMgrGetQonKwelProxyUser(char* buffer) {
  // 65 bytes: up to 64 characters plus a terminator, which matches the 64-byte copy cap in the
  // auth callback.
  return quvRegMgrGetStr(kQuvGameUpdateRegKeyProxyUser, buffer,
                         kQuvGameUpdateProxyCredentialBufferSize);
}

int quvNetRegMgrGetQonKwelProxyPwd(char* buffer) {
  return quvRegMgrGetStr(kQuvGameUpdateRegKeyProxyPassword, buffer,
                         kQuvGameUpdateProxyCredentialBufferSize);
}

int quvNetRegMgrGetFakeFinalized(int32_t* value) {
  return quvRegMgrGetInt(kQuvGameUpdateRegKeyFakeFinalized, value);
}

}  // extern "C"
