#include "storage/local_path.h"

namespace AbstractStorage {
namespace {

// Runs of "/" made one and a closing "/" dropped; false when a component is "." or ".." or the
// path holds a NUL (which would end it early at the system call).
bool Normalise(const string& path, string* out) {
  string n;
  n.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    char c = path[i];
    if (c == '\0') return false;
    if (c == '/') {
      if (n.empty() || n.back() != '/') n.push_back('/');
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == string::npos) end = path.size();
    size_t length = end - i;
    if ((length == 1 && c == '.') || (length == 2 && c == '.' && path[i + 1] == '.')) {
      return false;
    }
    n.append(path, i, length);
    i = end;
  }
  if (n.size() > 1 && n.back() == '/') n.pop_back();
  *out = std::move(n);
  return true;
}

}  // namespace

bool ConfineLocalPath(const string& path, const string& root, string* out) {
  string r, n;
  // A root of "/" (or none) would confine nothing.
  if (!Normalise(root, &r) || r.size() < 2 || r[0] != '/' || !Normalise(path, &n)) return false;
  if (n.compare(0, r.size(), r) != 0) return false;
  if (n.size() != r.size() && n[r.size()] != '/') return false;
  if (out != nullptr) *out = std::move(n);
  return true;
}

bool ConfineLocalPath(const string& path, string* out, string* root) {
  for (const char* r : kLocalRoots) {
    string candidate(r);
    if (ConfineLocalPath(path, candidate, out)) {
      if (root != nullptr) *root = std::move(candidate);
      return true;
    }
  }
  return false;
}

bool IsLocalName(const string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == string::npos && name.find('\0') == string::npos;
}

}  // namespace AbstractStorage
