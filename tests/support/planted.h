// Targets of planted links: files and a folder outside the device root that a link inside it
// points at, with the SHA-256 of every file taken when planted, so that a test can show that no
// byte outside the root changed and nothing appeared there.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace quvtest {

class PlantedTargets {
 public:
  PlantedTargets();  // a fresh host folder outside any root
  ~PlantedTargets();
  PlantedTargets(const PlantedTargets&) = delete;
  PlantedTargets& operator=(const PlantedTargets&) = delete;

  const std::string& dir() const { return dir_; }
  // Writes a target file (its host path is returned) and notes its digest.
  std::string File(std::string_view name, std::string_view content);
  // Makes a target folder (its host path is returned).
  std::string Folder(std::string_view name);
  // Empty when every target file still has its digest and no other entry appeared in the
  // folder (or its subfolders); else what changed, for the failure message.
  std::string Changes() const;

 private:
  std::string dir_;
  std::string listing_;  // name "=" digest per line, in order of creation
};

// SHA-256 of bytes, lower-case hex.
std::string Sha256Hex(const std::string& bytes);
// SHA-256 of a host file's bytes, lower-case hex ("" when it cannot be read).
std::string HostFileSha256(const std::string& host_path);
// Every entry at and under a host path, links not followed: a line each, in name order, with its
// path relative to the host path ("." for the path itself), its type, owner, group and mode, and
// a link's target or a file's SHA-256. "" when nothing stands there. Two listings taken apart are
// equal when nothing there moved, changed hands, mode or bytes, appeared or went.
std::string TreeListing(const std::string& host_path);
// Plants a symbolic link at a host path (its folders made), replacing what stands there.
void PlantLink(const std::string& host_path, const std::string& target);

// Swaps what stands at a host path with a link to `target`, again and again on a thread of its
// own until destroyed, each swap one atomic exchange (renameat2 RENAME_EXCHANGE) with the link
// kept beside it at `place` + ".swap": the path is in turn what was there and the link. A link
// that the code under test removed is planted again (what it had swapped away goes to a name of
// its own beside the path); while nothing stands at the path, nothing is swapped.
class LinkSwapper {
 public:
  LinkSwapper(std::string place, std::string target);
  ~LinkSwapper();
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;

  // Exchanges made so far.
  uint64_t swaps() const { return swaps_.load(); }

 private:
  void Run();

  const std::string place_, link_, target_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> swaps_{0};
  std::thread thread_;
};

}  // namespace quvtest
