#include "platform/errno.h"

#include <aio.h>
#include <fcntl.h>
#include <pthread.h>

#include <cerrno>
#include <csignal>

namespace platform {
namespace {

struct ErrnoPair {
  int linux_errno;
  int platform_errno;
};

// One table: Linux numbers and their platform counterparts. Where Linux has two names for one
// number (EAGAIN/EWOULDBLOCK, EDEADLK/EDEADLOCK, EOPNOTSUPP/ENOTSUP) the number appears once.
constexpr ErrnoPair kErrnoTable[] = {
    {EPERM, kEPERM}, {ENOENT, kENOENT}, {ESRCH, kESRCH}, {EINTR, kEINTR}, {EIO, kEIO},
    {ENXIO, kENXIO}, {E2BIG, kE2BIG}, {ENOEXEC, kENOEXEC}, {EBADF, kEBADF}, {ECHILD, kECHILD},
    {EAGAIN, kEAGAIN}, {ENOMEM, kENOMEM}, {EACCES, kEACCES}, {EFAULT, kEFAULT},
    {ENOTBLK, kENOTBLK}, {EBUSY, kEBUSY}, {EEXIST, kEEXIST}, {EXDEV, kEXDEV},
    {ENODEV, kENODEV}, {ENOTDIR, kENOTDIR}, {EISDIR, kEISDIR}, {EINVAL, kEINVAL},
    {ENFILE, kENFILE}, {EMFILE, kEMFILE}, {ENOTTY, kENOTTY}, {ETXTBSY, kETXTBSY},
    {EFBIG, kEFBIG}, {ENOSPC, kENOSPC}, {ESPIPE, kESPIPE}, {EROFS, kEROFS},
    {EMLINK, kEMLINK}, {EPIPE, kEPIPE}, {EDOM, kEDOM}, {ERANGE, kERANGE},
    {EDEADLK, kEDEADLK}, {ENAMETOOLONG, kENAMETOOLONG}, {ENOLCK, kENOLCK},
    {ENOSYS, kENOSYS}, {ENOTEMPTY, kENOTEMPTY}, {ELOOP, kELOOP}, {ENOMSG, kENOMSG},
    {EIDRM, kEIDRM}, {ENODATA, kENOATTR}, {ETIME, kETIMEDOUT}, {ENOLINK, kENOLINK},
    {EPROTO, kEPROTO}, {EMULTIHOP, kEMULTIHOP}, {EBADMSG, kEBADMSG},
    {EOVERFLOW, kEOVERFLOW}, {EILSEQ, kEILSEQ}, {EUSERS, kEUSERS},
    {ENOTSOCK, kENOTSOCK}, {EDESTADDRREQ, kEDESTADDRREQ}, {EMSGSIZE, kEMSGSIZE},
    {EPROTOTYPE, kEPROTOTYPE}, {ENOPROTOOPT, kENOPROTOOPT},
    {EPROTONOSUPPORT, kEPROTONOSUPPORT}, {ESOCKTNOSUPPORT, kESOCKTNOSUPPORT},
    {EOPNOTSUPP, kEOPNOTSUPP}, {EPFNOSUPPORT, kEPFNOSUPPORT},
    {EAFNOSUPPORT, kEAFNOSUPPORT}, {EADDRINUSE, kEADDRINUSE},
    {EADDRNOTAVAIL, kEADDRNOTAVAIL}, {ENETDOWN, kENETDOWN}, {ENETUNREACH, kENETUNREACH},
    {ENETRESET, kENETRESET}, {ECONNABORTED, kECONNABORTED}, {ECONNRESET, kECONNRESET},
    {ENOBUFS, kENOBUFS}, {EISCONN, kEISCONN}, {ENOTCONN, kENOTCONN},
    {ESHUTDOWN, kESHUTDOWN}, {ETOOMANYREFS, kETOOMANYREFS}, {ETIMEDOUT, kETIMEDOUT},
    {ECONNREFUSED, kECONNREFUSED}, {EHOSTDOWN, kEHOSTDOWN}, {EHOSTUNREACH, kEHOSTUNREACH},
    {EALREADY, kEALREADY}, {EINPROGRESS, kEINPROGRESS}, {ESTALE, kESTALE},
    {EDQUOT, kEDQUOT}, {EREMOTE, kEREMOTE}, {ECANCELED, kECANCELED},
    {EKEYREJECTED, kEAUTH}, {ENOMEDIUM, kENXIO}, {ENOTUNIQ, kEINVAL}, {EBADFD, kEBADF},
};

struct FlagPair {
  int linux_flag;
  int platform_flag;
};

constexpr FlagPair kOpenFlags[] = {
    {O_NONBLOCK, kOpenNonBlock}, {O_APPEND, kOpenAppend}, {O_ASYNC, kOpenAsync},
    {O_SYNC, kOpenSync}, {O_NOFOLLOW, kOpenNoFollow}, {O_CREAT, kOpenCreate},
    {O_TRUNC, kOpenTruncate}, {O_EXCL, kOpenExclusive}, {O_NOCTTY, kOpenNoCtty},
    {O_DIRECT, kOpenDirect}, {O_DIRECTORY, kOpenDirectory}, {O_CLOEXEC, kOpenCloseOnExec},
};

}  // namespace

int FromLinuxErrno(int linux_errno) {
  if (linux_errno == 0) return 0;
  for (const auto& p : kErrnoTable)
    if (p.linux_errno == linux_errno) return p.platform_errno;
  return kEIO;
}

int ToLinuxErrno(int platform_errno) {
  if (platform_errno == 0) return 0;
  for (const auto& p : kErrnoTable)
    if (p.platform_errno == platform_errno) return p.linux_errno;
  return EIO;
}

int LastError() { return FromLinuxErrno(errno); }

int SetErrnoToPlatform() {
  errno = FromLinuxErrno(errno);
  return -1;
}

int ToLinuxOpenFlags(int platform_flags) {
  int out = platform_flags & 3;  // access mode: 0 read, 1 write, 2 both, as on Linux
  for (const auto& f : kOpenFlags)
    if (platform_flags & f.platform_flag) out |= f.linux_flag;
  return out;
}

int FromLinuxOpenFlags(int linux_flags) {
  int out = linux_flags & O_ACCMODE;
  for (const auto& f : kOpenFlags)
    if ((linux_flags & f.linux_flag) == f.linux_flag) out |= f.platform_flag;
  return out;
}

int FromLinuxAioCancel(int linux_result) {
  switch (linux_result) {
    case AIO_CANCELED: return 1;
    case AIO_NOTCANCELED: return 2;
    case AIO_ALLDONE: return 3;
    default: return -1;
  }
}

int ToLinuxMutexType(int platform_type) {
  switch (platform_type) {
    case 1: return PTHREAD_MUTEX_ERRORCHECK;
    case 2: return PTHREAD_MUTEX_RECURSIVE;
    case 3: return PTHREAD_MUTEX_NORMAL;
    default: return -1;
  }
}

int FromLinuxMutexType(int linux_type) {
  switch (linux_type) {
    case PTHREAD_MUTEX_ERRORCHECK: return 1;
    case PTHREAD_MUTEX_RECURSIVE: return 2;
    case PTHREAD_MUTEX_NORMAL: return 3;
    default: return -1;
  }
}

int ToLinuxSignal(int platform_signal) {
  switch (platform_signal) {
    case 30: return SIGUSR1;
    case 31: return SIGUSR2;
    default: return platform_signal;  // 1 to 15 have the same numbers
  }
}

}  // namespace platform
