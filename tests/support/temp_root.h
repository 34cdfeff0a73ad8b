// A temporary device root for one test: a fresh directory that platform paths resolve under,
// removed afterwards, with the daemon's clock back to real time at both ends. Roots nest: the
// root that was in force before comes back when this one ends (every test already runs on a root
// of its own, which the test main sets up).
#pragma once

#include <string>
#include <string_view>

namespace quvtest {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& dir() const { return dir_; }
  // Host path of a device path inside this root.
  std::string Path(std::string_view device_path) const;
  // Writes a file (creating its folders) at a device path.
  void WriteFile(std::string_view device_path, std::string_view content, int mode = 0644) const;
  std::string ReadFile(std::string_view device_path) const;
  // Makes the folder and the folders on its way that are missing, each 0755 whatever the umask:
  // folders the daemon may keep files in (platform/beneath.h), as a real root's are.
  void MakeDir(std::string_view device_path) const;

 private:
  std::string dir_;
  std::string previous_;
};

// Makes the folder at a host path and the folders on its way that are missing, each 0755
// whatever the umask.
void MakeHostDirs(const std::string& host_path);
// Runs a shell command; returns its exit status (-1 when it could not run).
int Run(const std::string& command);
// Runs a shell command and returns its standard output.
std::string Capture(const std::string& command);
// The whole content of a file at a host path ("" when it cannot be read).
std::string ReadHostFile(const std::string& host_path);

}  // namespace quvtest
