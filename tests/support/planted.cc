/*
 * Keeps a temporary host folder of target files, with the digest of each noted as it is written,
 * and later compares the folder with those notes. It also lists trees with their metadata and
 * digests, plants symbolic links, and runs a thread that keeps exchanging a path with a link. File
 * and Folder append lines to listing_, which Changes parses back into a map and compares with a
 * fresh walk. HostFileSha256 and Sha256Hex supply every digest.
 */
#include "tests/support/planted.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/temp_root.h"

namespace quvtest {
namespace fs = std::filesystem;

PlantedTargets::PlantedTargets() {
  // mkdtemp fills in the XXXXXX of the buffer in place; without the folder nothing can be planted,
  // so failure aborts.
  std::string tmpl = (fs::temp_directory_path() / "quvplanted.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  dir_ = tmpl;
}

PlantedTargets::~PlantedTargets() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string PlantedTargets::File(std::string_view name, std::string_view content) {
  fs::path p = fs::path(dir_) / name;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(content.data(), content.size());
  // The name is stored relative to dir_, the same form Changes builds from its walk, so both maps
  // share keys.
  listing_ += fs::relative(p, dir_).string() + "=" + HostFileSha256(p.string()) + "\n";
  return p.string();
}

std::string PlantedTargets::Folder(std::string_view name) {
  fs::path p = fs::path(dir_) / name;
  fs::create_directories(p);
  // A folder's digest is empty, matching the "" that Changes records for directories.
  listing_ += fs::relative(p, dir_).string() + "=\n";
  return p.string();
}

// A name noted twice keeps its last digest. A walk error ends the walk early, so entries not yet
// reached count as gone.
std::string PlantedTargets::Changes() const {
  std::map<std::string, std::string> expected, found;
  std::istringstream in(listing_);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    expected[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path& p = it->path();
    std::string digest = it->is_directory() ? "" : HostFileSha256(p.string());
    found[fs::relative(p, dir_).string()] = digest;
  }
  std::string changes;
  for (const auto& [name, digest] : expected) {
    auto f = found.find(name);
    if (f == found.end())
      changes += name + " gone\n";
    else if (f->second != digest)
      changes += name + " changed\n";
  }
  for (const auto& [name, digest] : found) {
    if (expected.count(name)) continue;
    // A folder made on the way to a target file.
    auto next = expected.lower_bound(name + "/");
    if (next != expected.end() && next->first.compare(0, name.size() + 1, name + "/") == 0)
      continue;
    changes += name + " appeared\n";
  }
  return changes;
}

std::string HostFileSha256(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  // An unreadable file gives "" rather than the digest of empty content.
  if (!in) return std::string();
  std::stringstream ss;
  ss << in.rdbuf();
  return Sha256Hex(ss.str());
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // EVP_Digest stores the digest length in len (32 for SHA-256), giving 64 hex characters.
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string TreeListing(const std::string& host_path) {
  std::map<std::string, std::string> lines;
  const auto note = [&](const fs::path& path, const std::string& name) {
    struct stat st {};
    // An entry that vanishes between the walk and lstat is left out.
    if (::lstat(path.c_str(), &st) != 0) return;
    std::ostringstream line;
    line << name << " "
         << (S_ISDIR(st.st_mode)   ? 'd'
             : S_ISLNK(st.st_mode) ? 'l'
             : S_ISREG(st.st_mode) ? 'f'
                                   : 'o')
         << " " << st.st_uid << ":" << st.st_gid << " " << std::oct << (st.st_mode & 07777);
    std::error_code ec;
    if (S_ISLNK(st.st_mode)) line << " -> " << fs::read_symlink(path, ec).string();
    if (S_ISREG(st.st_mode)) line << " " << HostFileSha256(path.string());
    lines[name] = line.str();
  };
  note(host_path, ".");
  std::error_code ec;
  struct stat top {};
  // Only a real folder, not a link to one, is descended; anything else gives just its "." line.
  if (::lstat(host_path.c_str(), &top) == 0 && S_ISDIR(top.st_mode)) {
    for (auto it = fs::recursive_directory_iterator(host_path, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      note(it->path(), fs::relative(it->path(), host_path).string());
    }
  }
  std::string listing;
  for (const auto& [name, line] : lines) listing += line + "\n";
  return listing;
}

void PlantLink(const std::string& host_path, const std::string& target) {
  fs::path p(host_path);
  MakeHostDirs(p.parent_path().string());
  std::error_code ec;
  // Whatever stands at the path, even a whole folder tree, is cleared first, because
  // create_symlink fails on an existing name and throws.
  fs::remove_all(p, ec);
  fs::create_symlink(target, p);
}

LinkSwapper::LinkSwapper(std::string place, std::string target)
    : place_(std::move(place)), link_(place_ + ".swap"), target_(std::move(target)) {
  // The link exists before the thread starts, so the first exchange has a partner.
  PlantLink(link_, target_);
  thread_ = std::thread([this] { Run(); });
}

LinkSwapper::~LinkSwapper() {
  // Run checks stop_ once per pass, and join waits for that pass to end.
  stop_ = true;
  thread_.join();
}

void LinkSwapper::Run() {
  uint64_t set_aside = 0;
  while (!stop_.load()) {
    struct stat at_place {
    }, at_link{};
    const bool place_is_link = ::lstat(place_.c_str(), &at_place) == 0 && S_ISLNK(at_place.st_mode);
    // When place holds no link, link_ should hold it. If link_ instead holds what was swapped out,
    // the link at place was removed, so that content is moved aside under a numbered name and a
    // fresh link is made.
    if (!place_is_link) {
      if (::lstat(link_.c_str(), &at_link) != 0) {
        (void)::symlink(target_.c_str(), link_.c_str());
      } else if (!S_ISLNK(at_link.st_mode)) {
        // The link was removed from the path: what it had swapped away is set aside.
        ::rename(link_.c_str(), (place_ + ".aside" + std::to_string(set_aside++)).c_str());
        (void)::symlink(target_.c_str(), link_.c_str());
      }
    }
    // The exchange fails when either name is missing, for example when nothing stands at place;
    // the thread then yields and tries again.
    if (::renameat2(AT_FDCWD, place_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0) {
      ++swaps_;
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace quvtest
