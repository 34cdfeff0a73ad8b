// The transfer service's one way to the disc drive: copying a game package from the disc in the
// drive to local storage. The facade (ObrBdCopy, one instance from the service's start to its
// stop) grants the drive to one title at a time through its scheduler, which hands every copy
// operation to a controller.
//
// No controller here copies anything. The scheduler's controller refuses every operation
// (kObrErrInvalidState) and its disc signals answer kObrErrNotSupported, so Open never completes,
// no title ever holds the drive, and every facade operation ends with a fixed answer:
// Open the disc-inserted signal's kObrErrNotSupported (or an earlier error), Close and every copy
// operation kObrErrInvalidState, Abort(title) kObrErrInvalidState, Abort() kObrErrNotSupported.
// ObrBdScheduler::SetController is where a controller that does copy would plug in, and where
// tests put a double that grants the drive.
#pragma once

#include <atomic>
#include <cstdint>

#include "mox/thread.h"
#include "pyrk/base/obr_allocator.h"

namespace obr {

// One read of the disc that a copy is asked for. Nothing in this system looks into one.
struct ObrBdCopyIoRequest {};

// What Open tells the disc-inserted signal of the title to copy.
struct ObrBdCopyConfiguration {
  obrstring m_destinationPath;  // "/user/app/<title>/app.pkg"
  uint64_t m_packageSize = 0;   // from the disc package's header
  uint64_t m_outerOffset = 0;   // the header's 64-bit field at 0x420
  obrstring m_bitmapPath;       // "/system_data/tesvin/<title>/bdcopy.pbm"
  uint64_t m_bitmapHeaderSize = 256;
  uint64_t m_bitmapLength = 0;  // of that file, in bytes
  obrstring m_sourcePath;       // "/mnt/disc/app/<title>/app.pkg"
};

class ObrBdScheduler {
 public:
  class IBdCopyController {
   public:
    virtual ~IBdCopyController() = default;
    virtual int StartRipping() = 0;
    virtual int StartGameCopy() = 0;
    virtual int Stop() = 0;
    virtual int Request(const obrvector<ObrBdCopyIoRequest>& requests) = 0;
    virtual int GetRequestLeft(uint8_t value, int& left) = 0;
    virtual int CancelRequest() = 0;
    virtual int PrioritizedRequest(const obrvector<ObrBdCopyIoRequest>& requests) = 0;
    virtual int GetPrioritizedRequestLeft(int& left) = 0;
    virtual int CancelPrioritizedRequest() = 0;
    virtual int GetState(uint32_t& state) const = 0;
    // The disc signals, which the scheduler passes on to its controller.
    virtual int InsertedDisc(const ObrBdCopyConfiguration& configuration) = 0;
    virtual int EjectedDisc() = 0;
  };

  // A controller that answers every copy operation with one result and the disc signals with
  // another, and writes to no argument.
  class FixedController : public IBdCopyController {
   public:
    FixedController(int operations, int signals) : m_operations(operations), m_signals(signals) {}
    int StartRipping() override { return m_operations; }
    int StartGameCopy() override { return m_operations; }
    int Stop() override { return m_operations; }
    int Request(const obrvector<ObrBdCopyIoRequest>&) override { return m_operations; }
    int GetRequestLeft(uint8_t, int&) override { return m_operations; }
    int CancelRequest() override { return m_operations; }
    int PrioritizedRequest(const obrvector<ObrBdCopyIoRequest>&) override { return m_operations; }
    int GetPrioritizedRequestLeft(int&) override { return m_operations; }
    int CancelPrioritizedRequest() override { return m_operations; }
    int GetState(uint32_t&) const override { return m_operations; }
    int InsertedDisc(const ObrBdCopyConfiguration&) override { return m_signals; }
    int EjectedDisc() override { return m_signals; }

   private:
    const int m_operations;
    const int m_signals;
  };
  // Everything kObrErrNotSupported.
  class BdCopyController : public FixedController {
   public:
    BdCopyController();
  };
  // Every operation kObrErrInvalidState; the disc signals kObrErrNotSupported.
  class NullController : public FixedController {
   public:
    NullController();
  };

  // Prints "BD Copy : 0x%x" with the disc copy mode of the registry when it is at most 7; the
  // mode selects nothing.
  ObrBdScheduler();
  ~ObrBdScheduler();
  ObrBdScheduler(const ObrBdScheduler&) = delete;
  ObrBdScheduler& operator=(const ObrBdScheduler&) = delete;

  // The controller that every scheduler uses from its next call on, in place of the refusing
  // one; null puts the refusing one back. The daemon never sets one; tests set a double that
  // grants the drive. The caller keeps the controller alive while it is set.
  static void SetController(IBdCopyController* controller);

  int InsertedDisc(const ObrBdCopyConfiguration& configuration);
  int EjectedDisc();
  // The drive for a title: kObrErrInvalidState while another holds it; kObrErrNoMemory. The
  // handle is what the owner presents to every other operation.
  int AcquireOwnership(const char* titleId, void*& handle);
  // kObrErrInvalidState unless handle is the owner's; the controller's Stop must succeed first
  // (a refusal keeps the owner).
  int ReleaseOwnership(void* handle);
  int GetTitleId(void* handle, obrstring& titleId);
  // kObrErrInvalidState unless handle is the owner's; else the controller's answer.
  int StartRipping(void* handle);
  int StartGameCopy(void* handle);
  int Stop(void* handle);
  int Request(void* handle, const obrvector<ObrBdCopyIoRequest>& requests);
  int GetRequestLeft(void* handle, uint8_t value, int& left);
  int CancelRequest(void* handle);
  int PrioritizedRequest(void* handle, const obrvector<ObrBdCopyIoRequest>& requests);
  int GetPrioritizedRequestLeft(void* handle, int& left);
  int CancelPrioritizedRequest(void* handle);
  int GetState(void* handle, uint32_t& state) const;

 private:
  IBdCopyController* Current() const;
  bool IsOwner(void* handle) const { return handle != nullptr && handle == m_owner; }

  // Guards the owner and every call into the controller (the disc-copy act asks from its worker
  // while the task manager releases under the service lock).
  mutable mox::thread::RMutex m_lock;
  BdCopyController m_bdCopyController;
  NullController m_nullController;
  IBdCopyController* m_current;
  // The owning title's id (process heap); also the owner's handle. Null when the drive is free.
  char* m_owner = nullptr;

  static std::atomic<IBdCopyController*> s_controller;
};

class ObrBdCopy {
 public:
  // kObrErrAlreadyStarted when the instance exists; kObrErrNoMemory.
  static int Initialize();
  // Gives the drive back when it is held, and destroys the instance. 0.
  static int Terminate();
  // Null before Initialize and after Terminate.
  static ObrBdCopy* GetInstance();

  // Reads the disc package's header ("/mnt/disc/app/<title>/app.pkg") and the length of the
  // title's "bdcopy.pbm", signals the disc and takes the drive for the title. The first error:
  // a path's, the package reader's, the header's, the bitmap length's, the signal's, the
  // ownership's.
  int Open(const char* titleId);
  int Close();
  int StartRipping();
  int StartGameCopy();
  int Stop();
  int Request(const obrvector<ObrBdCopyIoRequest>& requests);
  int GetRequestLeft(uint8_t value, int& left);
  int CancelRequest();
  int PrioritizedRequest(const obrvector<ObrBdCopyIoRequest>& requests);
  int GetPrioritizedRequestLeft(int& left);
  int CancelPrioritizedRequest();
  int GetState(uint32_t& state) const;
  // For the title that holds the drive: gives it back and signals the disc ejected twice (the
  // second signal's answer, non-negative as 0). 0 for another title; the title lookup's error
  // when the facade holds nothing.
  int Abort(const char* titleId);
  // Gives the drive back (when held) and signals the disc ejected twice: the second answer.
  int Abort();

 private:
  ObrBdCopy() = default;
  // Release the drive; on success forget the handle and signal the disc ejected.
  int ReleaseAndEject();

  ObrBdScheduler m_scheduler;
  // Written by the task manager's Open, Close and Abort (under its service lock), read by the
  // disc-copy act's requests on their worker: a stale handle is refused by the scheduler.
  std::atomic<void*> m_ownerHandle{nullptr};

  static std::atomic<ObrBdCopy*> s_instance;
};

}  // namespace obr
