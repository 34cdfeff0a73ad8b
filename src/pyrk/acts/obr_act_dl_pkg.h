// The act of a package download task (sub types 6 game, 7 add-on content, 8 game patch and 12
// automatic): for the task's current item it fetches or builds the piece manifest, checks the
// package header, prepares the package file and its installed-block bitmap, copies the package
// from the network or USB storage with resume, may hand the rest to the progressive-install loop
// (from key 5007 + 32i on), and runs the install steps of its variant.
//
// Phases are the task's run status: 0 new, 2 transferring, 3 installing, 4 done; each change is
// stored, so a later run resumes at the stored phase. A rerun in phase 2 keeps the stored
// manifest, skips the header step once key 5004 + 32i is set, resumes at key 5003 + 32i and
// skips the blocks the bitmap marks installed.
//
// Durability: package bytes are made durable ("datasync") before every bitmap commit, so no mark
// outlives its bytes, and the copy stores an offset (key 5003 + 32i) only after both: data sync,
// bitmap commit, then the keys, so a rerun resumes at an offset below which every block is
// marked. The copy's stores come from the item's store helper (obr_store_helper.h), once a second
// and at least every 64 MiB, and once more when the copy ends or leaves (cancel, read error); the
// helper marks only the blocks below the offset it synced. Each item's progress goes to its own
// keys. Key 123 gains the package size in the same transaction that sets 5004 + 32i,
// so a crash cannot add it twice. Nothing is installed before the bitmap marks every block that
// the transfer was to bring (0x80990053 otherwise).
//
// Versions: a package file never joins bytes of two versions of a piece served over HTTP(S).
// Each piece's strong validator is stored in key 5013 + 32i (one line per piece) with the keys
// of the bytes it vouches for, behind the same data sync and bitmap commit, and with the header
// step's flag; a resume checks every piece that holds marked blocks (If-Range with its
// validator, or without one its last marked block compared), and every later request for a
// piece carries its validator (obr_piece_guard.h). A piece found changed starts the item over
// from byte 0: one transaction stores offset 0, the header as not verified (its step makes the
// bitmap afresh, so no mark of the old version stays, and adds the size to key 123 again), no
// validators and empty chunk lists (401, 404, 405 are built again), then the header step and the
// copy run again; a change seen again in the same run stops the task with 0x80990027. A piece
// whose answer has another length than its manifest says stops the task with 0x80990027 before
// a byte of it is written.
//
// Threads: everything runs on the task's worker; other threads reach the act only through its
// cancel object. The install hooks run with the task's cancelling forbidden.
#pragma once

#include <cstdint>

#include "pyrk/acts/obr_act.h"
#include "pyrk/acts/obr_multipackage_reader.h"
#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/acts/obr_tesvin_file_context.h"
#include "pyrk/acts/obr_tesvin_state.h"
#include "pyrk/base/obr_allocator.h"
#include "pyrk/tasks/obr_task_progress.h"

namespace obr {

class IObrOutputStream;
class ObrPieceGuard;
class ObrReader;
class ObrTesvinChunkResolver;
struct ObrPkgInformation;

class ObrActDlPkg : public ObrAct, public IObrTaskProgressListener {
 public:
  // A manifest read from a source holds at most this many bytes (a longer one: kObrErrNoAct).
  static constexpr uint64_t kMaxManifestSize = ObrMultipackageReader::kMaxManifestSize;

  // One run's view of the item, from the task's database.
  struct DownloadContext {
    unsigned itemIndex = 0;
    obrstring titleId;                 // key 124
    obrstring outputPath;              // 5001 + 32i
    bool headerVerified = false;       // 5004 + 32i
    uint64_t transferred = 0;          // 5003 + 32i
    uint64_t packageSize = 0;          // 5002 + 32i
    bool prepromoted = false;          // 5005 + 32i
    uint64_t prepromoteThreshold = 0;  // 5006 + 32i
    bool noTesvin = true;              // a local source, or key 127 = 1
    uint64_t tesvinStart = 0;          // 5007 + 32i (network source, key 127 not 1)
  };

  // The progressive-install loop's view of the package file.
  class TesvinContext : public ObrTesvinFileContext, public IObrTesvinListener {
   public:
    TesvinContext(ObrActDlPkg& act, ObrTesvinState& state, ObrReader& reader,
                  IObrOutputStream& writer, const ObrTesvinChunkResolver& resolver,
                  ObrTesvinBitmap& bitmap, const obrstring& path, obrvector<int8_t>& loci);
    ~TesvinContext() override;

    int ReflectProgress(const ObrTesvinState& state, uint64_t& done,
                        uint64_t& total) const override;
    // The locus, then the whole list stored under key 405.
    int SetDone(uint16_t chunkId, int8_t locus, const obrvector<ObrTesvinMchunk>& mchunks,
                const obrvector<ObrTesvinMchunk>& innerMchunks) override;
    int TrySuspend() override { return 0; }

    // The reported chunk states go to key 404.
    void onChunkStatusChanged(const obrvector<int8_t>& loci) override;
    void onToDoListChanged() override {}
    void onLanguageMaskChanged() override {}
    void onInstallSpeedChanged(int) override {}

   private:
    ObrActDlPkg& m_act;
    ObrTesvinState& m_state;
    obrvector<int8_t>& m_loci;
  };

  explicit ObrActDlPkg(ObrTask& task);
  ~ObrActDlPkg() override;

  // Key 112: 0 or the read's failure.
  int getDataSource(int& out) const;

  void TransferStarted(const ObrTaskProgressEx& progress) override { transferStarted(progress); }
  void TransferProgressed(const ObrTaskProgressEx& progress) override {
    transferProgressed(progress);
  }
  void TransferEnded(const ObrTaskProgressEx& progress) override { transferEnded(progress); }

 protected:
  int preProcess() override;
  int mainProcess() override;
  void postProcess() override;

  // What the variants supply.
  virtual int validatePkgInformation(unsigned item, const ObrPkgInformation& info) = 0;
  virtual int onPkgInformationFixed(unsigned item, const ObrPkgInformation& info) = 0;
  virtual bool canInstall(const obrstring& titleId, const obrstring& path) = 0;
  virtual int preInstall(const obrstring& titleId, const obrstring& path) = 0;
  // The installer's Install of the package file.
  virtual int install(const obrstring& titleId, const obrstring& path);
  virtual int postInstall(const obrstring& titleId, const obrstring& path) = 0;
  virtual int getOutputPath(obrstring& out) = 0;

  const ObrActCancel& cancelObject() const { return m_cancel; }

 private:
  int downloadPkg(unsigned item);
  // The header and transfer steps; a guarded piece found changed starts the item over once.
  int transferGuarded(unsigned item, ObrMultipackageReader& reader);
  // Loads the pieces' validators and, once the header step is done, checks every piece that
  // holds marked blocks against the server (ObrPieceGuard::CheckHeld).
  int checkResume(unsigned item, ObrMultipackageReader& reader);
  // Stores the item as not begun: offset 0, header not verified (its step makes the bitmap
  // afresh and adds the size to key 123 again), no validators, empty chunk lists.
  int restartItem(unsigned item);
  int verifyHfsManifest(unsigned item);
  // The manifest of a ".json" source into out, and the length of its text (up to its first zero
  // byte).
  int readManifest(const obrstring& source, ObrBuffer& out, unsigned& textLength);
  int installPkg(unsigned item);
  int verifyPkgHeader(unsigned item, ObrMultipackageReader& reader);
  int transferPkg(unsigned item, ObrMultipackageReader& reader);
  int setUpDownloadContext(unsigned item, DownloadContext& context);
  int copy(unsigned item, ObrMultipackageReader& reader, IObrOutputStream& out,
           DownloadContext& context);
  int prepromotePkg(DownloadContext& context);
  int doTesvin(ObrMultipackageReader& reader, DownloadContext& context, ObrTesvinBitmap& bitmap);
  // Whether the bitmap marks every block the transfer was to bring: 0 or kObrErrBadBitmapFile.
  int checkTransferred(unsigned item);
  int fail(int rc) {
    m_pending = false;
    return rc;
  }

  ObrReader* m_reader = nullptr;
  // While a download step runs over a server: the guard of its pieces, and the item.
  ObrPieceGuard* m_guard = nullptr;
  unsigned m_item = 0;
};

// The variants, one per sub type.
class ObrActDlPkgAuto : public ObrActDlPkg {
 public:
  using ObrActDlPkg::ObrActDlPkg;

 protected:
  // Sets the sub type of the header's kind and asks for a new act (0x80990082).
  int validatePkgInformation(unsigned item, const ObrPkgInformation& info) override;
  int onPkgInformationFixed(unsigned, const ObrPkgInformation&) override { return 0; }
  bool canInstall(const obrstring&, const obrstring&) override { return false; }
  int preInstall(const obrstring&, const obrstring&) override;
  int postInstall(const obrstring&, const obrstring&) override;
  int getOutputPath(obrstring&) override;
};

class ObrActDlPkgGame : public ObrActDlPkg {
 public:
  using ObrActDlPkg::ObrActDlPkg;

 protected:
  int validatePkgInformation(unsigned item, const ObrPkgInformation& info) override;
  // Stores the pre-promote threshold and the progressive-install start; a network download
  // asks for a patch check.
  int onPkgInformationFixed(unsigned item, const ObrPkgInformation& info) override;
  bool canInstall(const obrstring&, const obrstring&) override { return true; }
  // With key 127 = 1: the chunks whose blocks are all installed get locus 3 (key 405).
  int preInstall(const obrstring& titleId, const obrstring& path) override;
  // The bitmap into the title's folder, and the progressive-install task.
  int postInstall(const obrstring& titleId, const obrstring& path) override;
  int getOutputPath(obrstring& out) override;
};

class ObrActDlPkgGameAc : public ObrActDlPkg {
 public:
  using ObrActDlPkg::ObrActDlPkg;

 protected:
  int validatePkgInformation(unsigned item, const ObrPkgInformation& info) override;
  int onPkgInformationFixed(unsigned, const ObrPkgInformation&) override { return 0; }
  bool canInstall(const obrstring& titleId, const obrstring& path) override;
  int preInstall(const obrstring&, const obrstring&) override { return 0; }
  int postInstall(const obrstring&, const obrstring&) override { return 0; }
  int getOutputPath(obrstring& out) override;
};

class ObrActDlPkgGamePatch : public ObrActDlPkg {
 public:
  using ObrActDlPkg::ObrActDlPkg;

 protected:
  int validatePkgInformation(unsigned item, const ObrPkgInformation& info) override;
  int onPkgInformationFixed(unsigned, const ObrPkgInformation&) override { return 0; }
  // Not while the title runs.
  bool canInstall(const obrstring& titleId, const obrstring& path) override;
  // Stages the patch and its bitmap under "/user/patch/<title>/" with ".new"; the title's launch
  // is forbidden until postInstall (allowed again at once when a later step or the patch's
  // install fails).
  int preInstall(const obrstring& titleId, const obrstring& path) override;
  int install(const obrstring& titleId, const obrstring& path) override;
  int postInstall(const obrstring& titleId, const obrstring& path) override;
  int getOutputPath(obrstring& out) override;

 private:
  int stage(const obrstring& titleId, const obrstring& path);
};

}  // namespace obr
