// The original platform's numbers and their translation from and to Linux: error numbers, open
// flags, fcntl commands, mmap and msync flags, clock ids, asynchronous-cancel answers, mutex
// types, thread attributes and signals. Each kind has one table here; nothing outside
// src/platform/ translates a number of the platform.
#pragma once

#include <cstdint>

namespace platform {

// Error numbers of the original platform (BSD numbering). Only the ones that code compares
// against by name are listed; every other number comes from FromLinuxErrno.
enum : int {
  kEPERM = 1, kENOENT = 2, kESRCH = 3, kEINTR = 4, kEIO = 5, kENXIO = 6, kE2BIG = 7,
  kENOEXEC = 8, kEBADF = 9, kECHILD = 10, kEDEADLK = 11, kENOMEM = 12, kEACCES = 13,
  kEFAULT = 14, kENOTBLK = 15, kEBUSY = 16, kEEXIST = 17, kEXDEV = 18, kENODEV = 19,
  kENOTDIR = 20, kEISDIR = 21, kEINVAL = 22, kENFILE = 23, kEMFILE = 24, kENOTTY = 25,
  kETXTBSY = 26, kEFBIG = 27, kENOSPC = 28, kESPIPE = 29, kEROFS = 30, kEMLINK = 31,
  kEPIPE = 32, kEDOM = 33, kERANGE = 34, kEAGAIN = 35, kEINPROGRESS = 36, kEALREADY = 37,
  kENOTSOCK = 38, kEDESTADDRREQ = 39, kEMSGSIZE = 40, kEPROTOTYPE = 41, kENOPROTOOPT = 42,
  kEPROTONOSUPPORT = 43, kESOCKTNOSUPPORT = 44, kEOPNOTSUPP = 45, kEPFNOSUPPORT = 46,
  kEAFNOSUPPORT = 47, kEADDRINUSE = 48, kEADDRNOTAVAIL = 49, kENETDOWN = 50,
  kENETUNREACH = 51, kENETRESET = 52, kECONNABORTED = 53, kECONNRESET = 54, kENOBUFS = 55,
  kEISCONN = 56, kENOTCONN = 57, kESHUTDOWN = 58, kETOOMANYREFS = 59, kETIMEDOUT = 60,
  kECONNREFUSED = 61, kELOOP = 62, kENAMETOOLONG = 63, kEHOSTDOWN = 64, kEHOSTUNREACH = 65,
  kENOTEMPTY = 66, kEPROCLIM = 67, kEUSERS = 68, kEDQUOT = 69, kESTALE = 70, kEREMOTE = 71,
  kENOLCK = 77, kENOSYS = 78, kEFTYPE = 79, kEAUTH = 80, kENEEDAUTH = 81, kEIDRM = 82,
  kENOMSG = 83, kEOVERFLOW = 84, kECANCELED = 85, kEILSEQ = 86, kENOATTR = 87,
  kEDOOFUS = 88, kEBADMSG = 89, kEMULTIHOP = 90, kENOLINK = 91, kEPROTO = 92,
  kENOTCAPABLE = 93, kECAPMODE = 94,
  // This processor's own numbers.
  kEResolverStep = 165,     // a resolver descriptor has a step pending
  kEResolverTimeout = 166,  // a resolver descriptor's time-out has passed
  kEAborted = 167,          // a blocking call was aborted from another thread
};

// Linux errno to the platform's number. 0 stays 0; a number without a counterpart becomes kEIO.
int FromLinuxErrno(int linux_errno);
// The platform's number to Linux (for the few places that hand an error back to Linux code).
// A platform-only number (165 to 167) or an unknown one becomes EIO.
int ToLinuxErrno(int platform_errno);
// errno of the calling thread, translated.
int LastError();
// Leaves the calling thread's errno in the platform's numbering, as a failed call of the
// platform's C library does, and returns -1. Call it once, right after the failing Linux call.
int SetErrnoToPlatform();

// Open flags of the platform, as every caller passes them (0x601 is write-only, create,
// truncate; 0xE01 adds exclusive).
enum : int {
  kOpenReadOnly = 0x0000, kOpenWriteOnly = 0x0001, kOpenReadWrite = 0x0002,
  kOpenNonBlock = 0x0004, kOpenAppend = 0x0008, kOpenSharedLock = 0x0010,
  kOpenExclusiveLock = 0x0020, kOpenAsync = 0x0040, kOpenSync = 0x0080,
  kOpenNoFollow = 0x0100, kOpenCreate = 0x0200, kOpenTruncate = 0x0400,
  kOpenExclusive = 0x0800, kOpenNoCtty = 0x8000, kOpenDirect = 0x10000,
  kOpenDirectory = 0x20000, kOpenCloseOnExec = 0x100000,
};
// The platform's open flags to Linux and back. Bits without a Linux meaning (the shared and
// exclusive lock requests) are dropped.
int ToLinuxOpenFlags(int platform_flags);
int FromLinuxOpenFlags(int linux_flags);

// fcntl commands of the platform (0 dup, 1 get and 2 set descriptor flags, 3 get and 4 set
// status flags, 17 dup with close-on-exec) that take an integer argument; -1 for the others.
int ToLinuxFcntlCommand(int platform_command);

// mmap flags of the platform (0x1 shared, 0x2 private, 0x10 fixed, 0x400 stack, 0x1000
// anonymous); hints without a Linux meaning are dropped. msync flags: the platform's synchronous
// flush is 0, 0x1 asynchronous, 0x2 invalidate.
int ToLinuxMmapFlags(int platform_flags);
int ToLinuxMsyncFlags(int platform_flags);

// Clock ids of the platform: the realtime family (0, 9, 10, 13) becomes CLOCK_REALTIME, the
// monotonic and uptime family (4, 5, 7, 8, 11, 12) CLOCK_MONOTONIC, 14 and 15 the thread and
// process CPU clocks; -1 for the others. Back: CLOCK_REALTIME 0, CLOCK_MONOTONIC 4.
int ToLinuxClock(int platform_clock);
int FromLinuxClock(int linux_clock);

// The answers of an asynchronous-request cancel: the platform's 1 canceled, 2 not canceled,
// 3 all done (Linux counts them from 0); -1 stays -1.
int FromLinuxAioCancel(int linux_result);

// Mutex types of the platform: 1 error-checking, 2 recursive, 3 normal. -1 for others.
int ToLinuxMutexType(int platform_type);
int FromLinuxMutexType(int linux_type);

// Thread attributes of the platform's threads library, both ways; -1 for a number without a
// counterpart (the threads library then refuses it as invalid).
//   detach state: 0 joinable, 1 detached
//   scope: 0 process, 2 system
//   inherit-scheduler: 0 explicit, 4 inherit
//   scheduling policy: 1 FIFO, 2 other, 3 round-robin
//   cancel state: 0 enabled, 1 disabled
//   cancel type: 0 deferred, 2 asynchronous
int ToLinuxDetachState(int platform_state);
int FromLinuxDetachState(int linux_state);
int ToLinuxThreadScope(int platform_scope);
int FromLinuxThreadScope(int linux_scope);
int ToLinuxInheritSched(int platform_inherit);
int FromLinuxInheritSched(int linux_inherit);
int ToLinuxSchedPolicy(int platform_policy);
int FromLinuxSchedPolicy(int linux_policy);
int ToLinuxCancelState(int platform_state);
int FromLinuxCancelState(int linux_state);
int ToLinuxCancelType(int platform_type);
int FromLinuxCancelType(int linux_type);

// Signals of the platform (1 to 31; 7, 10, 12 and 16 to 31 differ from Linux) and back; -1 for
// a signal without a counterpart (the platform's 7 emulator trap and 29 information request,
// Linux's stack fault and power failure).
int ToLinuxSignal(int platform_signal);
int FromLinuxSignal(int linux_signal);
// The shut-down request (SIGUSR2 here).
constexpr int kSignalShutdown = 31;

}  // namespace platform
