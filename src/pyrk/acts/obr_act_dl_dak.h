// The system-software image act (download tasks of sub type 5): the plain download act's
// transfer of every item into a working file beside its destination, then, once every item is
// complete, each working file renamed to its destination, run status 3 stored, and the task
// stopped quietly (0x80990081) until the update service's notifications move it on (run status 7,
// then finished).
//
// Key 112 names the source of every item: 0 the network (an ObrHttpReader; working files
// "<destination>.net.temp"), 1 a disc and 2 USB storage (an ObrFileReader;
// "<destination>.bd.temp"). The registration creates the working files with the items' lengths.
//
//   run status 0      stores 2, transfers, renames, stores 3    0x80990081
//   run status 2      transfers, renames, stores 3              0x80990081
//   run status 3      stores 3 again (and announces it)         0x80990081
//   run status 7      nothing                                   0x80990081
//   any other         nothing                                   0x80990050
//
// Once the last item's answer has come every earlier item is checked again against its source,
// and a task whose source changed fetches every item again (obr_act_dl_basic.h): the destinations
// never hold items of two versions. A working file that is gone or not the daemon's own is made
// afresh and its item fetched again.
// The renames move nothing unless every item is whole: its stored offset equals its length, and
// its file (the working file, or the destination once moved) has that length (else 0x8099003A,
// final). The set goes into place whole or not at all. Before the first rename every item is
// judged (in a shared folder no other user's destination or working file: 0x80020001, final),
// each working file still to move is judged the daemon's own regular file of one link and noted
// by its identity, and each free destination name in a sticky folder (the only kind of the
// daemon's own that others may write) is held by an empty file of the daemon's own without
// permission bits (ObrTaskWorkDirectory::holdDestination). A user who took a name first refuses
// the set there, nothing moved. From then on nobody but root can refuse a rename: no other user
// may take, remove or rename the held names, the earlier files of the daemon's at the other
// names or the working files, and a second name given to a working file meanwhile does not
// matter (platform::durable::MoveJudgedFile moves the file judged, whatever its links). A run
// that fails before any item is in place releases the names it finds held (its own and a killed
// run's) and syncs their folders. A failing rename (a disk error) leaves the pending flag set
// and the names held: the task waits and a later run, finding the last item complete, repeats
// the renames; the items already moved stay moved. A destination without its working file was
// moved by an earlier run; a held name never passes for one, as it is empty and no item is. The
// new names are synced into their folders before run status 3 is stored.
//
// The image is kept only in folders of the daemon's own (ObrAct::checkFolderOf): before a
// transfer and before the renames, a destination's folder that another user owns or others can
// write (without the sticky bit) stops the task with 0x80020001 and a line naming the folder.
#pragma once

#include "platform/beneath.h"
#include "pyrk/acts/obr_act_dl_basic.h"

namespace obr {

class ObrActDlDak : public ObrActDlBasic {
 public:
  explicit ObrActDlDak(ObrTask& task) : ObrActDlBasic(task) {}
  ~ObrActDlDak() override;

 protected:
  int preProcess() override;
  int mainProcess() override;
  void postProcess() override;
  // Key 112 (absent: 0): 0 an ObrHttpReader, 1 and 2 an ObrFileReader; another value, or no
  // memory, 0x80990011; another read error is returned.
  int createReader(ObrReader*& reader) override;
  // Key 5001 + 32 index with ".net" (key 112 is 0) or ".bd" and then ".temp" appended; key 112
  // must be there. A complete item whose working file is gone and whose destination is there
  // (moved by an earlier run) gives the destination.
  int getDstUri(const ObrParamExtraction& extraction, obrstring& out, unsigned index) override;

  // One item of the move into place.
  struct Item {
    obrstring destination;
    obrstring working;
    bool moved = false;                  // the image stands at its destination
    platform::beneath::Identity judged;  // the working file, once judged
  };

  // Every working file to its destination (see above).
  int renameFiles();
  // Whether an earlier run moved the item: its destination stands without its working file.
  static bool movedBefore(const obrstring& destination, const obrstring& working);
  // Judges the item's working file the daemon's own regular file of one link and notes its
  // identity; a file that is not clears the pending flag.
  int judgeWorking(Item& item);
  // Holds the destination's name when nothing stands there (ObrTaskWorkDirectory); an entry
  // made there since it was judged is judged again (checkEntry).
  int holdDestination(const obrstring& destination);
  // Releases the held names of the items, and syncs their folders, unless an item is in place
  // (moved by this run or an earlier one).
  static void releaseHeld(const obrvector<Item>& items);
  // The folder of every item's destination (checkFolderOf); a key that cannot be read is left to
  // the transfer that reads it.
  int checkFolders();
};

}  // namespace obr
