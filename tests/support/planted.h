// Targets of planted links: files and a folder outside the device root that a link inside it
// points at, with the SHA-256 of every file taken when planted, so that a test can show that no
// byte outside the root changed and nothing appeared there.
#pragma once

#include <string>
#include <string_view>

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
// Plants a symbolic link at a host path (its folders made), replacing what stands there.
void PlantLink(const std::string& host_path, const std::string& target);

}  // namespace quvtest
