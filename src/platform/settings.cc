/*
 * Reads name-value settings lazily from one file into a map guarded by g_mutex. Get loads the file
 * on first use or after Reload, and Reload only marks the loaded values stale.
 */
#include "platform/settings.h"

#include <fstream>
#include <map>
#include <mutex>

#include "platform/path.h"

namespace platform::settings {
namespace {

std::mutex g_mutex;
bool g_loaded = false;
std::map<std::string, std::string, std::less<>>* g_values = nullptr;

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

void LoadLocked() {
  if (!g_values) g_values = new std::map<std::string, std::string, std::less<>>();
  g_values->clear();
  // A missing file leaves the map empty, so every Get returns nothing.
  std::ifstream in(ResolvePath("/etc/yolcore.conf"));
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    // Lines are split at the first '=', so a value may contain '='. A later line overrides an
    // earlier one with the same name.
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    (*g_values)[Trim(std::string_view(t).substr(0, eq))] =
        Trim(std::string_view(t).substr(eq + 1));
  }
  g_loaded = true;
}

}  // namespace

std::optional<std::string> Get(std::string_view name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_loaded) LoadLocked();
  auto it = g_values->find(name);
  if (it == g_values->end()) return std::nullopt;
  return it->second;
}

void Reload() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_loaded = false;
}

}  // namespace platform::settings
