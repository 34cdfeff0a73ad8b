// What a power cut can leave of one folder, at every step of a run that goes through
// platform/durable (before and after each one): a file holds the data of its last sync (fsync or
// fdatasync; nothing for a file never synced), and the folder holds its names as of its last
// sync, except that each change of a name since then may have reached the disk or not,
// independently of the others, as a file system that reorders unsynced folder changes leaves
// them. A name replaced by unlink and create may come back with its old file, with its new one,
// or with none.
//
//   cutstates::Recorder rec(root_.Path("/user/x"), "/user/x");
//   rec.Start();                  // what the folder holds now counts as on the disk
//   for (g...) { Commit(g); rec.Ack(g); }
//   rec.Stop();
//   for (const cutstates::State& s : rec.States()) { lay s.files out elsewhere, read, compare
//                                                     with s.acked }
//
// One recorder at a time, on the stepping thread (the step hook is process-wide). Files are told
// apart by inode, and the recorder keeps each one it has seen open (O_PATH) until it is
// destroyed, so that no inode number is given to a new file meanwhile.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/durable.h"
#include "tests/support/temp_root.h"

namespace cutstates {

// One disk a cut may leave: the folder's files by name, and the generation the run had
// acknowledged (its last Ack) when the cut came.
struct State {
  std::map<std::string, std::string> files;
  uint64_t acked = 0;
  bool operator<(const State& o) const {
    return acked != o.acked ? acked < o.acked : files < o.files;
  }
};

class Recorder {
 public:
  Recorder(std::string host_folder, std::string device_folder)
      : host_(std::move(host_folder)), device_(std::move(device_folder)) {}
  ~Recorder() {
    Stop();
    for (int fd : held_) ::close(fd);
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void Start() {
    durable_ = Listing();
    for (const auto& [name, ino] : durable_)
      synced_[ino] = quvtest::ReadHostFile(host_ + "/" + name);
    active_ = this;
    platform::durable::SetStepHook(&Recorder::Hook);
    Cut();
  }
  void Stop() {
    if (active_ != this) return;
    Cut();
    platform::durable::SetStepHook(nullptr);
    active_ = nullptr;
  }
  void Ack(uint64_t generation) { acked_ = generation; }

  // Every distinct disk over all the cuts.
  const std::set<State>& States() const { return states_; }
  // How many cuts were taken (steps seen, twice each).
  int Cuts() const { return cuts_; }

 private:
  using Names = std::map<std::string, ino_t>;

  static void Hook(platform::durable::Step step, const std::string& path, bool done, int result) {
    if (active_) active_->OnStep(step, path, done, result);
  }

  void OnStep(platform::durable::Step step, const std::string& path, bool done, int result) {
    using platform::durable::Step;
    if (done && result == 0) {
      if (step == Step::kSyncDir && path == device_) durable_ = Listing();
      if ((step == Step::kSyncFile || step == Step::kDataSync) &&
          path.compare(0, device_.size() + 1, device_ + "/") == 0) {
        const std::string host = host_ + path.substr(device_.size());
        struct stat st {};
        if (::lstat(host.c_str(), &st) == 0) synced_[st.st_ino] = quvtest::ReadHostFile(host);
      }
    }
    Cut();
  }

  // The folder's names as they stand, each file held open so its inode stays its own.
  Names Listing() {
    Names names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(host_, ec)) {
      const std::string name = entry.path().filename().string();
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      names[name] = st.st_ino;
      if (seen_.insert(st.st_ino).second) {
        int fd = ::open(entry.path().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) held_.push_back(fd);
      }
    }
    return names;
  }

  // Every disk this moment can leave.
  void Cut() {
    ++cuts_;
    const Names now = Listing();
    std::set<std::string> names;
    for (const auto& [name, ino] : durable_) names.insert(name);
    for (const auto& [name, ino] : now) names.insert(name);
    // For each name, the files it may hold (nullopt: none).
    std::vector<std::pair<std::string, std::vector<std::optional<ino_t>>>> choices;
    for (const std::string& name : names) {
      auto was = durable_.find(name);
      auto is = now.find(name);
      std::vector<std::optional<ino_t>> options;
      if (was != durable_.end()) options.push_back(was->second);
      if (was == durable_.end() || is == now.end() || was->second != is->second) {
        options.push_back(std::nullopt);
      }
      if (is != now.end() && (was == durable_.end() || was->second != is->second)) {
        options.push_back(is->second);
      }
      choices.emplace_back(name, std::move(options));
    }
    std::vector<size_t> pick(choices.size(), 0);
    for (;;) {
      State s;
      s.acked = acked_;
      for (size_t i = 0; i < choices.size(); ++i) {
        const std::optional<ino_t>& file = choices[i].second[pick[i]];
        if (!file) continue;
        auto data = synced_.find(*file);
        s.files[choices[i].first] = data == synced_.end() ? std::string() : data->second;
      }
      states_.insert(std::move(s));
      size_t i = 0;
      while (i < pick.size() && ++pick[i] == choices[i].second.size()) pick[i++] = 0;
      if (i == pick.size()) break;
    }
  }

  static inline Recorder* active_ = nullptr;
  const std::string host_;
  const std::string device_;
  Names durable_;
  std::map<ino_t, std::string> synced_;
  std::set<ino_t> seen_;
  std::vector<int> held_;
  std::set<State> states_;
  uint64_t acked_ = 0;
  int cuts_ = 0;
};

// "acknowledged <g>, files <name>(<bytes>) ...": for a failure's trace.
inline std::string Describe(const State& state) {
  std::string text = "acknowledged " + std::to_string(state.acked) + ", files";
  for (const auto& [name, bytes] : state.files) {
    text += " " + name + "(" + std::to_string(bytes.size()) + ")";
  }
  return text;
}

// Lays a state's files out in a host folder, emptied first.
inline void LayOut(const State& state, const std::string& host_folder) {
  std::filesystem::remove_all(host_folder);
  std::filesystem::create_directories(host_folder);
  for (const auto& [name, bytes] : state.files) {
    const std::string path = host_folder + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) continue;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

}  // namespace cutstates
