/*
 * Maps device paths into one host directory. Normalise collapses a path lexically to the "/a/b"
 * form. The root is read from QUV_ROOT on first use, kept under g_root_mutex, and replaced by
 * SetRoot. ResolvePath and FolderChainHasLink join a normalised path onto it.
 */
#include "platform/path.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform {
namespace {

std::mutex g_root_mutex;
// Allocated once by RootLocked and never deleted.
std::string* g_root = nullptr;

std::string Normalise(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The <= runs the last component too: "/a/../b/" yields "", "a", "..", "b", "" and becomes "/b".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (c.empty() || c == ".") {
    } else if (c == "..") {
      // ".." at the top is dropped: "/../etc" becomes "/etc".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(c);
    }
    i = j + 1;
  }
  std::string out;
  for (auto c : parts) {
    out += '/';
    out += c;
  }
  // Empty when nothing is left, as for "/" or "..".
  return out;
}

std::string& RootLocked() {
  if (!g_root) {
    const char* env = std::getenv("QUV_ROOT");
    // A value of "/srv/root/" is stored as "/srv/root".
    g_root = new std::string(env ? Normalise(env) : "");
  }
  return *g_root;
}

}  // namespace

const std::string& Root() {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  return RootLocked();
}

void SetRoot(std::string_view root) {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  RootLocked() = Normalise(root);
}

std::string ResolvePath(std::string_view device_path) {
  std::string rel = Normalise(device_path);
  std::lock_guard<std::mutex> lock(g_root_mutex);
  const std::string& root = RootLocked();
  if (rel.empty()) return root.empty() ? "/" : root;
  // Root "/srv" and path "etc/hosts" give "/srv/etc/hosts".
  return root + rel;
}

bool FolderChainHasLink(std::string_view device_path) {
  std::string rel = Normalise(device_path);
  size_t last = rel.rfind('/');
  // A path like "/file" has no folder below the root.
  if (last == std::string::npos || last == 0) return false;
  std::string root;
  {
    std::lock_guard<std::mutex> lock(g_root_mutex);
    // The root is copied so that the lstat calls run without the lock.
    root = RootLocked();
  }
  // For "/a/b/c" this checks root + "/a", then root + "/a/b".
  for (size_t i = rel.find('/', 1); i != std::string::npos && i <= last; i = rel.find('/', i + 1)) {
    std::string folder = root + rel.substr(0, i);
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

}  // namespace platform
