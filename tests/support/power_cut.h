// Power cuts replayed: what a run made durable, and every disk a power cut during the run could
// leave behind. A kill (tests/support/crash_child.h) keeps the page cache; a power cut keeps only
// what was synced.
//
// A recorder watches one host folder (a test's device root) through platform/durable's step
// watcher, so every sync of the daemon is seen. What the folder holds when recording starts
// counts as durable. At each file sync (fsync, fdatasync) it keeps the file's bytes, by inode;
// at each folder sync, the folder's entries (name to inode); at each step boundary (before and
// after every durable step) it notes a cut point with the entries of every folder at that
// moment, so the directory changes not yet made durable are known there. From each cut point
// it rebuilds the disks that a power cut there leaves, under three models of the file system:
// - strict (POSIX): a file holds its data (and size) of its last sync, nothing when it was
//   never synced; a folder holds its entries of its last sync: a name created, removed or
//   renamed since is undone.
// - reordered: besides, each pending change of a folder (a name added, removed, replaced or
//   renamed since that folder's last sync) may or may not have reached the disk, independently
//   of the others; a rename stays atomic (its inode stands at the old name or at the new one,
//   never at both nor at neither), while a name made afresh over another file (removed, then
//   created) is two changes, so the name may also be found empty. Rather than every subset, the
//   states that matter: each change alone kept, each alone lost, all kept, none kept (the strict
//   state), and for names made afresh, each found empty alone (its removal alone kept, or its
//   creation alone lost) and all at once (every removal kept, nothing made).
// - every order: besides, every combination of a cut point's pending changes, each kept or lost
//   and a name made afresh also found empty, where they make at most 1024 combinations (beyond
//   that, the reordered states of that cut point). For stores whose commits leave few changes
//   pending, to see them all.
// Equal disks are given once, with the first and last cut point that leave them.
//
//   quvtest::PowerCut cut(root_.dir());
//   ... the run; cut.Mark("registered") where the test wants to know, cut.Ack() each time the
//   run has made its next generation durable ...
//   cut.Stop();
//   for (const quvtest::PowerCut::State& s : cut.States(quvtest::PowerCut::kReordered)) {
//     s.Build(dir);  // the disk as the power cut left it, under dir
//   }
//
// Only folders and regular files are kept: links and other special files are left out. Each
// inode seen is held open (O_PATH) until the recorder is destroyed, so that the file system does
// not give its number out again to a file made meanwhile (ext4 gives a file made afresh over a
// name the number of the one just removed). One recorder at a time in a process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quvtest {

class PowerCut {
 public:
  enum Model { kStrict, kReordered, kEveryOrder };  // each model's states include the former's

  // A folder or a file of a state, by its path under the recorded folder ("/user/a").
  struct Node {
    std::string path;
    bool folder = false;
    unsigned mode = 0;                         // permission bits
    std::shared_ptr<const std::string> bytes;  // a file's; null for an empty one
  };

  struct State {
    int firstCut = 0;         // the first cut point that leaves this disk
    int cut = 0;              // the last one
    uint64_t firstAcked = 0;  // the acknowledgements (Ack) made by the first cut point
    uint64_t acked = 0;       // by the last one
    std::string what;         // the last cut point, and which pending change was kept or lost
    std::vector<Node> nodes;  // each folder before what it holds

    // The node at a path; null when the state has none there.
    const Node* Find(const std::string& path) const;
    // A file's bytes ("" for an empty file); null when there is no file at the path.
    const std::string* Bytes(const std::string& path) const;
    // Writes the state under the host folder `dir` (made when missing): false with the reason
    // when a folder or file cannot be made.
    bool Build(const std::string& dir, std::string* why = nullptr) const;
  };

  // Starts recording the host folder `tree`.
  explicit PowerCut(const std::string& tree);
  ~PowerCut();
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  // Ends the recording (also done by the destructor) once the steps under way on other threads
  // are recorded; later steps are not seen. Steps run on any thread meanwhile.
  void Stop();
  // A cut point of the test's own, named: its number. Cut points count from 0 (the start).
  int Mark(const std::string& name);
  // A cut point that acknowledges the run's next generation ("acknowledged <n>"): n, from 1. A
  // disk left at cut points of several generations must hold one that each of them allows.
  int Ack();
  int cuts() const;
  const std::string& CutName(int cut) const;

  // Every distinct disk that a power cut at a recorded cut point leaves under the model, in the
  // order of the cut points that first leave them.
  std::vector<State> States(Model model) const;

  // At most n of the states, spread evenly over their order (the first and the last among
  // them); all of them when the environment variable QUV_POWER_CUT_ALL is set to 1; only those
  // whose description holds the text of QUV_POWER_CUT_MATCH when that is set (to look at one).
  static std::vector<State> Sample(std::vector<State> states, size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quvtest
