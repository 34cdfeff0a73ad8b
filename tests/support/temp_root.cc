/*
 * Gives each TempRoot a fresh mkdtemp directory that platform paths resolve under. Settings are
 * reloaded and the clock reset when it starts, and again when it ends, after the previous root
 * comes back and before the directory is removed. The free helpers create folders at 0755 whatever
 * the umask, read whole files and run shell commands.
 */
#include "tests/support/temp_root.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/clock.h"
#include "platform/path.h"
#include "platform/settings.h"

namespace quvtest {

TempRoot::TempRoot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quvroot.XXXXXX").string();
  char* d = mkdtemp(tmpl.data());
  // A constructor cannot report failure, and no path could resolve without a directory, so the
  // process stops.
  if (!d) std::abort();
  dir_ = d;
  // The root in force is saved so the destructor can bring it back; this is what lets roots nest.
  previous_ = platform::Root();
  platform::SetRoot(dir_);
  // Settings are reloaded after the root changes, so they come from the new root's files.
  platform::settings::Reload();
  platform::clock::Reset();
}

TempRoot::~TempRoot() {
  platform::clock::Reset();
  platform::SetRoot(previous_);
  platform::settings::Reload();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TempRoot::Path(std::string_view device_path) const {
  return platform::ResolvePath(device_path);
}

void MakeHostDirs(const std::string& host_path) {
  std::filesystem::path at;
  for (const std::filesystem::path& part : std::filesystem::path(host_path)) {
    at /= part;
    // create_directory returns false for a folder that already exists, so only folders made here
    // are chmodded and existing ones keep their mode.
    if (std::filesystem::create_directory(at)) chmod(at.c_str(), 0755);
  }
}

void TempRoot::MakeDir(std::string_view device_path) const {
  MakeHostDirs(Path(device_path));
}

void TempRoot::WriteFile(std::string_view device_path, std::string_view content,
                         int mode) const {
  std::filesystem::path p = Path(device_path);
  MakeHostDirs(p.parent_path().string());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(content.data(), content.size());
  chmod(p.c_str(), mode);
  // Writing the settings file reloads settings at once, so a test sees its own values.
  if (device_path == "/etc/yolcore.conf") platform::settings::Reload();
}

std::string TempRoot::ReadFile(std::string_view device_path) const {
  return ReadHostFile(Path(device_path));
}

std::string ReadHostFile(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Run(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc == -1) return -1;
  // A command killed by a signal also gives -1; a normal exit 3 gives 3.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Capture(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

}  // namespace quvtest
