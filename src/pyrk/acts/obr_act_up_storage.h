// What the two upload acts (obr_act_up_storage_facebook.h, obr_act_up_storage_twitter.h) share:
// one run of an upload task sends the task's file (item 0) through the storage layer to a
// social-network service. The task's run status is the act's memory between runs:
//   0 or 5  upload (run status 5 stored first); on success 6 is stored and the run answers
//           0x80990081 (stop quietly); a failed upload leaves 5 and ends with its error
//   6       nothing sent: 6 stored and announced again, 0x80990081
//   other   nothing sent, 0 (the task finishes)
// An upload always starts from the file's first byte: the count stored under key 5003 on the
// way is progress only, never a resume point. Every failure of the upload clears the pending
// flag, so the task stops with it; only a wait for the network that fails keeps it waiting.
//
// The parameter database keys: 107 sub type, 117 user id, 300 service type, 302 the parameter
// file's name in the task folder, 303 the file's content type, 5000 the file's path, 5002 the
// bytes to send (the file's own size is not consulted), written: 5003 and 122 bytes sent, 307
// the id the service gave the new item.
//
// The parameter file is JSON: an object whose "meta" array holds objects with the optional
// strings "title", "description" and "album_id"; only the first element is used. Its text is read
// into the transfer buffer and parsed there: a longer file is refused (0x8099003B) before anything
// is read or allocated for it.
//
// The file's path is normalised first; "/av_contents/x" is read as "/user/av_contents/x", and
// nothing outside "/user/av_contents/" is sent (0x80990050), neither through a ".." nor through a
// symbolic link on the way or at the end.
//
// Neither act prints or stores a token or a secret: they reach the storage layer only inside the
// metadata handed to it, whose copies the act clears before they go back to the heap.
//
// Threads: the act runs on the upload executor's worker; a cancellation comes from another
// thread through the cancel object and is looked at before the parameter file is read and
// before every piece. A storage-layer call in progress is not interrupted.
#pragma once

#include <cstdint>
#include <memory>

#include "pyrk/acts/obr_act.h"
#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_buffer.h"
#include "storage/storage_types.h"

namespace AbstractStorage {
class Content;
class Storage;
}  // namespace AbstractStorage

namespace quvMetadataReaderWriter {
class Metadata;
}

namespace obr {

class ObrActUpStorage : public ObrAct {
 public:
  // The most one piece of the upload carries, and the pause after each piece.
  static constexpr unsigned kPieceSize = 65536;
  static constexpr unsigned kPiecePauseMs = 1;
  // The bytes sent are stored each time they pass a multiple of the step: a hundredth of the
  // length, at least 1 MiB and at most 8 MiB.
  static constexpr uint64_t kMinProgressStep = 1048576;
  static constexpr uint64_t kMaxProgressStep = 8388608;
  static uint64_t progressStep(uint64_t length);

  // One element of the parameter file's "meta" list; empty texts where it has none.
  struct ObrActUploadMetadata {
    obrstring title;
    obrstring description;
    obrstring album_id;
  };

  // Calls that no run makes. initAbstractStorage and termAbstractStorage: the storage manager and
  // the act's service as preProcess and postProcess take and release them (without the buffer
  // and the pending flag; termAbstractStorage answers 0). deleteFile: run status 6 stored and
  // announced, the pending flag cleared, 0x80990081. dummySequence: an upload that touches no
  // storage, in three progress steps one second apart, ending with run status 4 and the made-up
  // id "12345678" under key 307.
  int initAbstractStorage();
  int termAbstractStorage();
  int deleteFile();
  int dummySequence();

  // One field of a metadata record: a text (type 2) or a 64-bit integer (type 0).
  static void set_meta(quvMetadataReaderWriter::Metadata& md, const char* key,
                       const obrstring& value);
  static void set_meta(quvMetadataReaderWriter::Metadata& md, const char* key,
                       unsigned long long value);
  // Clears the stored copy of a text field (a token, a secret) before the record frees it.
  static void wipe_meta(quvMetadataReaderWriter::Metadata& md, const char* key);
  // Clears a text that held a secret.
  static void wipe(obrstring& text);

 protected:
  ObrActUpStorage(ObrTask& task, AbstractStorage::ServiceType service);
  ~ObrActUpStorage() override;

  // The transfer buffer, the storage manager initialised unless it was, the act's service loaded
  // unless it was. A failure clears the pending flag and is returned.
  int preProcess() override;
  // The network, then the run status decides (above).
  int mainProcess() override;
  // Releases what preProcess took: the service, then the manager.
  void postProcess() override;

  // The upload of one run.
  virtual int upload() = 0;
  // The storage whose name occurs in `name`, from the storage manager. Tests hand out their own.
  virtual int getStorage(const char* name, std::shared_ptr<AbstractStorage::Storage>& out);

  // What a run reads of the task's database.
  struct UploadKeys {
    int subType = 0;
    obrstring source;       // checked and completed by toActualPath
    obrstring fileName;     // its last component, as the service is told
    obrstring contentType;  // key 303
    obrstring paramFile;    // the parameter file's path
    unsigned long long length = 0;
  };
  // Run status 5, then the keys in the order 107, 5000, 303, 302, 5002, ending at the first
  // failure with its error (0x80990020 for an absent key). A database that cannot be opened
  // gives openError, or the open's own error when openError is 0.
  int readUploadKeys(UploadKeys& out, int openError);

  enum class MetaFields { kAll, kDescriptionOnly };
  // Reads the parameter file: 0 with count records; 0x8099003B for a file missing, empty,
  // longer than the transfer buffer (65,536 bytes, which holds its text) or unreadable; the
  // parser's error for text that is not JSON (parseError replaces it when not
  // 0); 0x80990058 for "meta" absent, null or empty or an element null; 0x80990011 without
  // memory.
  int getMetadata(const obrstring& path, std::unique_ptr<ObrActUploadMetadata[]>& records,
                  unsigned& count, MetaFields fields, int parseError);
  // The file's path checked and completed in place: 0, or 0x80990050.
  int toActualPath(obrstring& path);
  // The rest of an upload once the content has its metadata: the file opened, the content
  // opened for writing, the pieces sent with progress, the content closed, the counts and the
  // new item's id stored. After a failed piece the content is not closed; a failing Close ends
  // the upload with its error.
  int sendFile(AbstractStorage::Content& content, const UploadKeys& keys);

  ObrBuffer m_buffer;
  bool m_managerInitialized = false;  // this act initialised the storage manager
  bool m_serviceLoaded = false;       // this act loaded its service
  const AbstractStorage::ServiceType m_service;
};

}  // namespace obr
