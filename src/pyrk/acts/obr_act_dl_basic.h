// The plain download act: the items of a task, one after another, each read from its source
// through a reader and written into its destination file, which the registration makes. Every
// item resumes at the offset stored in the task's database, so a later run, also after a restart
// of the daemon, goes on where an earlier one stopped.
//
// Items live in the task's database: key 500 the count, 501 the current item, and for item i
// 5000 + 32 i the source, 5001 the destination, 5002 the length, 5003 the bytes transferred (the
// resume offset) and 5013 the validator of the answer those bytes came from; keys 122 and 123
// hold the bytes transferred and the length of all items. A run:
//   run status 0  stores 2 and goes on as 2
//   run status 2  transfers every item from the current one on, then stores 4
//   run status 4  only stores 4 again
//   any other     0x80990050 (the task waits)
// Every failure of the transfer is final for the run (the pending flag is cleared): the task
// stops with it and a later start resumes.
//
// One item, resumed at its stored offset B: the file opened (made afresh only when it is gone or
// not the daemon's own, below), the reader opened at B and the file positioned at B, then 64 KiB
// pieces are read and written. Offsets never run ahead of the data: the item's store helper
// (obr_store_helper.h), once a second and at least every 64 MiB, syncs the file's data (fdatasync)
// and only then puts the offset and the total into the database in one transaction; the act itself
// syncs and stores once when it leaves the item (at its end, on a cancellation, a read or write
// failure). A failed sync fails the item. A source that ends before the item's length stores the
// offset reached and ends the run with 0x8099003A; a short item is never reported complete.
//
// An HTTP(S) item always ends as the bytes the server sends as that resource:
// - Every answer whose resource length (a 200's Content-Length, a 206's complete length) is not
//   the item's length is refused with 0x80990027 before a byte of it is written, on a first
//   fetch as on a resume. An answer that declares no length (chunked) is read up to the item's
//   length and refused when more follows; its last offset is stored only once its end was seen.
// - The first answer's strong validator (a strong ETag; without an ETag, a Last-Modified at
//   least a minute before the answer's Date) is stored with the item's offset and sent as
//   If-Range when it resumes. A 200 to that resume means the resource changed: the item starts
//   over from byte 0 (the offset stored as 0 first).
// - Without a strong validator (none, a weak ETag, a recent date) a resume asks for the range
//   from 64 KiB below its offset and compares those bytes with the file's: different bytes, or
//   a source that ends among them, start the item over from byte 0 as a changed resource does.
// Otherwise the reader's own rule holds (a 200 has the bytes below the range dropped; a
// Content-Range that starts elsewhere is refused).
//
// A task of several items never ends with items of two versions of its source. The items are
// fetched one after another, over one run or several, so once the last item's answer has come
// (its version fixed), before a byte of it is read, every earlier item is checked again against
// its source by the resume rule's small check (obr_resume_rule.h): with its stored validator one
// conditional request, without one the 64 KiB below its end. An item that check cannot decide
// (another validator over the same first bytes, a server that ignores or mishandles ranges) has
// its whole bytes compared once the last item is whole. When any item is found changed, there or
// at a resume (a 200 to If-Range, a different overlap), every item is fetched again from byte 0;
// a source that changes again and again fails the run with 0x80990027 after two such starts
// over. A complete item is never written to by its check.
//
// An item whose file is gone, is not the daemon's own (a link, a FIFO, a second name, another
// user's file or one others may write, put there meanwhile) or is shorter than its stored offset
// (its name or its bytes lost in a power cut, or removed) starts over from byte 0. A file gone or
// not the daemon's own is made afresh: whatever stood at the name is removed, never followed,
// written or truncated, and the new file's folder is synced before any offset stored for it can
// rely on its name.
//
// The image act (obr_act_dl_dak.h) is built on this one and changes the reader, the destination
// names and the run statuses through the virtual hooks.
#pragma once

#include <cstdint>

#include "pyrk/acts/obr_act.h"
#include "pyrk/base/obr_allocator.h"
#include "pyrk/tasks/obr_task_listener.h"

namespace obr {

class ObrBuffer;
class ObrHttpReader;
class ObrParamExtraction;
class ObrReader;

class ObrActDlBasic : public ObrAct {
 public:
  // The size of every read.
  static constexpr unsigned kPieceSize = 65536;
  // The bytes below its offset that a resume without a strong validator compares.
  static constexpr uint64_t kOverlap = 65536;

  explicit ObrActDlBasic(ObrTask& task);
  // Deletes the reader when there is one.
  ~ObrActDlBasic() override;

 protected:
  // createReader for the reader field.
  int preProcess() override;
  int mainProcess() override;
  // destroyReader.
  void postProcess() override;

  // A new ObrHttpReader on the process heap with the act's cancel object: 0, or 0x80990011.
  virtual int createReader(ObrReader*& reader);
  // Deletes the reader and clears the field: 0.
  virtual int destroyReader();
  // Key 5000 + 32 index (the source) and 5001 + 32 index (the destination file).
  virtual int getSrcUri(const ObrParamExtraction& extraction, obrstring& out, unsigned index);
  virtual int getDstUri(const ObrParamExtraction& extraction, obrstring& out, unsigned index);
  // Whether the loop reads once more at offset: offset < length (result 0).
  virtual bool shouldContinueTransfer(const obrstring& destination, uint64_t offset,
                                      uint64_t length, int& result);

  // The run status that decides a run: the stored one (key 109; the task's word keeps only three
  // bits of it), or the task's when none is stored.
  int getStoredRunStatus(int& out) const;
  // Run status 0 or 2: (for 0, run status 2 stored first, then) transferFiles.
  int transferFrom(int runStatus);
  // Every item from the current one on; each failure clears the pending flag.
  int transferFiles();
  // Loads the progress record and the bytes of the earlier items from the database.
  int preMultiUri();
  // Moves on to the next item (key 501), unless this was the last one.
  int postMultiUri();
  // The current item, through the reader.
  int transfer(ObrReader& reader);

  // Syncs the folder that holds the file at path, so that the names made, moved or removed in it
  // are on the disk: 0 or the error.
  static int syncFolderOf(const obrstring& path);

  ObrReader* m_reader = nullptr;
  ObrTaskProgressEx m_progress{0, 0, 0, 0, 0, 1};
  uint64_t m_earlier = 0;  // bytes of the items before the current one

 private:
  // The starts over of every item that one run makes for a changed source.
  static constexpr int kMaxChanges = 2;

  // What a check of an item found: nothing, its file's bytes gone, or its source changed.
  enum class Finding { kNone, kLost, kChanged };

  class FileStore;

  // Syncs the file's data, then stores the item's offset, the total and (for an HTTP source) the
  // validator in one transaction.
  int storeOffset(int fd, uint64_t offset, const obrstring* validator);
  // The two halves: fdatasync of the file (0 or the error), and the transaction.
  static int syncFile(int fd);
  int commitOffset(uint64_t offset, const obrstring* validator);

  // The checks of an HTTP answer before a byte of it is written.
  // The bytes below offset that a resume asks for again: none at 0 or with a strong validator.
  static uint64_t resumeOverlap(uint64_t offset, const obrstring& validator);
  // 0 when the answer's resource length is the item's (or either is unknown or 0), else
  // 0x80990027.
  int checkLength(const ObrReader& reader) const;
  // The answer to an open at offset - overlap: a 200 to an If-Range means the source changed
  // (changed set, offset 0, the new validator taken); then checkLength.
  int checkAnswer(ObrHttpReader& http, uint64_t overlap, uint64_t& offset, obrstring& validator,
                  bool& changed);
  // Opens the item's file for writing at offset: a file that is gone or not the daemon's own is
  // made afresh (its folder synced); lost when the bytes below offset are not there (such a
  // file, or a shorter one).
  int openItemFile(const obrstring& path, uint64_t offset, bool& lost);
  // Checks every item before the last one by the small check (see above), once the last item's
  // answer has come: the first finding in m_finding and m_findingItem; the items it could not
  // decide in m_undecided.
  int confirmItems();
  // Compares the whole bytes of the items in m_undecided, once the last item is whole: the first
  // finding, with its item.
  int confirmUndecided(unsigned& index, Finding& finding);
  // One complete item, its file never written: its file, then (with `probe`) its source, by the
  // small check or by all its bytes.
  int confirmItem(unsigned index, ObrHttpReader* probe, bool whole, Finding& finding);
  // Every item from `first` on starts over from byte 0, `first` becoming the current one.
  int restartFrom(unsigned first);
  // After the item's length of an answer without one: 0 at its end, 0x80990027 when more follows.
  static int checkEnd(ObrReader& reader, ObrBuffer& buffer);

  // Set by transfer when the current item was not transferred because a start over through its
  // keys is due: its file lost while it was complete, its source changed while it was complete
  // or with earlier items, or an earlier item (m_findingItem) found lost or changed.
  Finding m_finding = Finding::kNone;
  unsigned m_findingItem = 0;
  // Earlier items whose small check could not decide, for confirmUndecided.
  obrvector<unsigned> m_undecided;
};

}  // namespace obr
