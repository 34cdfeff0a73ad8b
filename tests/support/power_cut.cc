#include "tests/support/power_cut.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "platform/durable.h"

namespace quvtest {
namespace {

using platform::durable::Step;
using Bytes = std::shared_ptr<const std::string>;

// Beyond this many combinations of the pending changes of a cut point, every order gives the
// reordered states there.
constexpr size_t kMostCombinations = 1024;

// An inode, by its number (which, held, is not given out again while it is recorded).
struct Id {
  uint64_t ino = 0;
  auto operator<=>(const Id&) const = default;
};

struct Entry {
  Id id;
  bool folder = false;
  unsigned mode = 0;
  bool operator==(const Entry&) const = default;
};

using Listing = std::map<std::string, Entry>;  // a folder's entries by name
using Folders = std::map<Id, Listing>;         // folders by inode

// What stands at `name` of the folder (the folder itself for ""), not following a link.
bool Stat(int dir, const char* name, Entry* out) {
  struct statx sx {};
  const int flags = AT_SYMLINK_NOFOLLOW | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir, name, flags, STATX_TYPE | STATX_MODE | STATX_INO, &sx) != 0) return false;
  out->id.ino = sx.stx_ino;
  out->folder = S_ISDIR(sx.stx_mode);
  out->mode = sx.stx_mode & 07777;
  return out->folder || S_ISREG(sx.stx_mode);
}

// The whole content of an open file, read through a descriptor of its own (the daemon's may be
// write-only, and its offset must not move).
bool ReadWhole(int fd, std::string* out) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  int own = ::open(link, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0) return false;
  out->clear();
  char block[65536];
  for (;;) {
    ssize_t n = ::read(own, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(own);
      return n == 0;
    }
    out->append(block, size_t(n));
  }
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// One pending change of a folder: a name whose entry differs from the folder's last sync.
struct Slot {
  Id folder;
  std::string name;
  const Entry* before = nullptr;  // at the folder's last sync
  const Entry* now = nullptr;     // at the cut point
};

}  // namespace

struct PowerCut::Impl {
  struct Cut {
    std::string name;
    Folders now;                 // every folder reachable from the top, at the cut point
    Folders durable;             // each folder's entries of its last sync
    std::map<Id, Bytes> synced;  // each file's bytes of its last sync
  };
  // What a sync under way makes durable once it succeeds (per thread: a thread takes one step
  // at a time).
  struct Pending {
    bool file = false, folder = false, all = false;
    Id id;
    Bytes bytes;
    Listing listing;
    Folders folders;
    std::map<Id, Bytes> files;
  };

  std::string tree;
  Id top;
  mutable std::mutex mutex;
  bool recording = false;
  Folders durable;
  std::map<Id, Bytes> synced;
  std::vector<Cut> cuts;
  std::vector<int> acks;                                    // the cut point of each acknowledgement
  std::unordered_map<size_t, std::vector<Bytes>> interned;  // equal bytes share one block
  // Every inode seen, held open (O_PATH) until the recorder goes: a number the file system gave
  // out again meanwhile would pass for the file that had it.
  std::mutex holding;
  std::map<Id, int> held;

  ~Impl() {
    for (const auto& [id, fd] : held) ::close(fd);
  }

  static std::atomic<Impl*> active;
  // Held shared by each watch while it runs, so that Stop returns only once none is under way.
  static std::shared_mutex watching;
  static thread_local Pending pending;

  // One block for each distinct content, so that equal files compare by pointer.
  Bytes Intern(std::string&& bytes) {
    if (bytes.empty()) return nullptr;
    std::vector<Bytes>& same = interned[std::hash<std::string_view>()(bytes)];
    for (const Bytes& b : same) {
      if (*b == bytes) return b;
    }
    same.push_back(std::make_shared<const std::string>(std::move(bytes)));
    return same.back();
  }

  // Holds the inode of `entry`, found at `path` of the folder `dir` (followed when it is a
  // link with `follow`), from now on: false when it no longer stands there.
  bool Hold(int dir, const char* path, const Entry& entry, bool follow = false) {
    std::lock_guard<std::mutex> lock(holding);
    if (held.count(entry.id)) return true;
    int fd = ::openat(dir, path, O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0 && errno != ENOENT) {
      std::fprintf(stderr, "power cut: cannot hold %s: %s\n", path, std::strerror(errno));
      std::abort();
    }
    Entry now;
    if (fd < 0 || !Stat(fd, "", &now) || now.id != entry.id) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    held[entry.id] = fd;
    return true;
  }

  // The folders and regular files of an open folder, each held (other entries, and entries that
  // go while they are read, are left out).
  Listing List(int dir) {
    Listing listing;
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return listing;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return listing;
    }
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      Entry entry;
      if (Stat(fd, e->d_name, &entry) && Hold(fd, e->d_name, entry)) listing[e->d_name] = entry;
    }
    ::closedir(d);
    return listing;
  }

  // Every folder under the top, and with `files` the bytes of every regular file.
  void Walk(Folders* folders, std::map<Id, std::string>* files) {
    int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    WalkFolder(fd, folders, files);
    ::close(fd);
  }
  void WalkFolder(int fd, Folders* folders, std::map<Id, std::string>* files) {
    Entry self;
    if (!Stat(fd, "", &self) || folders->count(self.id)) return;
    Listing listing = List(fd);
    (*folders)[self.id] = listing;
    for (const auto& [name, entry] : listing) {
      if (entry.folder) {
        int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        WalkFolder(sub, folders, files);
        ::close(sub);
      } else if (files) {
        int file = ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (file < 0) continue;
        Entry now;
        std::string bytes;
        if (Stat(file, "", &now) && now.id == entry.id && ReadWhole(file, &bytes)) {
          (*files)[entry.id] = std::move(bytes);
        }
        ::close(file);
      }
    }
  }

  void AddCut(std::string name) {
    Cut cut;
    cut.name = std::move(name);
    Walk(&cut.now, nullptr);
    cut.durable = durable;
    cut.synced = synced;
    cuts.push_back(std::move(cut));
  }

  static void Watch(Step step, const std::string& path, int fd, bool done, int result) {
    std::shared_lock<std::shared_mutex> watch(watching);
    Impl* self = active.load();
    if (!self) return;
    if (!done) {
      // What the sync covers is read as it begins: whatever is written after that may or may
      // not reach the disk with it, and the model takes it as not.
      pending = Pending();
      Entry entry;
      if ((step == Step::kSyncFile || step == Step::kDataSync) && fd >= 0 && Stat(fd, "", &entry) &&
          !entry.folder) {
        std::string bytes;
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        if (self->Hold(AT_FDCWD, proc, entry, true) && ReadWhole(fd, &bytes)) {
          pending.file = true;
          pending.id = entry.id;
          std::lock_guard<std::mutex> lock(self->mutex);
          pending.bytes = self->Intern(std::move(bytes));
        }
      } else if (step == Step::kSyncDir && fd >= 0 && Stat(fd, "", &entry) && entry.folder) {
        pending.folder = true;
        pending.id = entry.id;
        pending.listing = self->List(fd);
      } else if (step == Step::kSyncAll) {
        std::map<Id, std::string> files;
        self->Walk(&pending.folders, &files);
        pending.all = true;
        std::lock_guard<std::mutex> lock(self->mutex);
        for (auto& [id, bytes] : files) pending.files[id] = self->Intern(std::move(bytes));
      }
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    if (!self->recording) return;
    if (done && result == 0) {
      if (pending.file) self->synced[pending.id] = pending.bytes;
      if (pending.folder) self->durable[pending.id] = pending.listing;
      if (pending.all) {
        for (auto& [id, listing] : pending.folders) self->durable[id] = listing;
        for (auto& [id, bytes] : pending.files) self->synced[id] = bytes;
      }
    }
    if (done) pending = Pending();
    self->AddCut(std::string(done ? "after " : "before ") + platform::durable::StepName(step) +
                 " " + path + (done && result != 0 ? " (failed)" : ""));
  }

  // The paths of the folders of a cut point, from its present tree and then from the durable
  // one (a folder that no longer stands where it was synced).
  std::map<Id, std::string> FolderPaths(const Cut& cut) const {
    std::map<Id, std::string> paths;
    std::function<void(const Folders&, const Id&, const std::string&)> walk =
        [&](const Folders& folders, const Id& id, const std::string& path) {
          auto it = folders.find(id);
          if (it == folders.end() || !paths.emplace(id, path).second) return;
          for (const auto& [name, entry] : it->second) {
            if (entry.folder) walk(folders, entry.id, Join(path, name));
          }
        };
    walk(cut.now, top, "/");
    walk(cut.durable, top, "/");
    return paths;
  }

  // The disk of a cut point with the pending changes of `applied` made (each slot's entry as
  // at the cut point) and the names of `removed` gone, all others undone.
  std::vector<Node> Disk(const Cut& cut, const std::vector<Slot>& slots,
                         const std::set<size_t>& applied, const std::set<size_t>& removed) const {
    std::map<Id, std::vector<std::pair<const Slot*, bool>>> changes;
    for (size_t i : applied) changes[slots[i].folder].push_back({&slots[i], true});
    for (size_t i : removed) changes[slots[i].folder].push_back({&slots[i], false});
    std::vector<Node> nodes;
    std::set<Id> seen;
    std::function<void(const Id&, const std::string&)> add = [&](const Id& id,
                                                                 const std::string& path) {
      if (!seen.insert(id).second) return;  // a folder at two names (strict, across folders)
      Listing listing;
      if (auto it = cut.durable.find(id); it != cut.durable.end()) listing = it->second;
      for (const auto& [s, made] : changes[id]) {
        if (made && s->now) {
          listing[s->name] = *s->now;
        } else {
          listing.erase(s->name);
        }
      }
      for (const auto& [name, entry] : listing) {
        Node node;
        node.path = Join(path, name);
        node.folder = entry.folder;
        node.mode = entry.mode;
        if (!entry.folder) {
          if (auto it = cut.synced.find(entry.id); it != cut.synced.end()) node.bytes = it->second;
        }
        nodes.push_back(node);
        if (entry.folder) add(entry.id, node.path);
      }
    };
    add(top, "/");
    return nodes;
  }
};

std::atomic<PowerCut::Impl*> PowerCut::Impl::active{nullptr};
std::shared_mutex PowerCut::Impl::watching;
thread_local PowerCut::Impl::Pending PowerCut::Impl::pending;

PowerCut::PowerCut(const std::string& tree) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.tree = tree;
  Entry top;
  int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || !Stat(fd, "", &top)) std::abort();
  ::close(fd);
  m.top = top.id;
  // What is there now counts as durable.
  std::map<Id, std::string> files;
  m.Walk(&m.durable, &files);
  for (auto& [id, bytes] : files) m.synced[id] = m.Intern(std::move(bytes));
  m.recording = true;
  m.AddCut("start");
  Impl* none = nullptr;
  if (!Impl::active.compare_exchange_strong(none, &m)) std::abort();  // one recorder at a time
  platform::durable::SetStepWatcher(&Impl::Watch);
}

PowerCut::~PowerCut() {
  Stop();
}

void PowerCut::Stop() {
  Impl* self = impl_.get();
  if (Impl::active.compare_exchange_strong(self, nullptr)) {
    platform::durable::SetStepWatcher(nullptr);
  }
  { std::unique_lock<std::shared_mutex> none(Impl::watching); }  // the watches under way end
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->recording = false;
}

int PowerCut::Mark(const std::string& name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->AddCut(name);
  return int(impl_->cuts.size()) - 1;
}

int PowerCut::Ack() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->AddCut("acknowledged " + std::to_string(impl_->acks.size() + 1));
  impl_->acks.push_back(int(impl_->cuts.size()) - 1);
  return int(impl_->acks.size());
}

int PowerCut::cuts() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return int(impl_->cuts.size());
}

const std::string& PowerCut::CutName(int cut) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->cuts.at(size_t(cut)).name;
}

std::vector<PowerCut::State> PowerCut::States(Model model) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const Impl& m = *impl_;
  std::vector<State> states;
  std::map<std::string, size_t> index;  // a disk's key to its state
  for (size_t c = 0; c < m.cuts.size(); ++c) {
    const Impl::Cut& cut = m.cuts[c];
    // The pending changes: each name whose entry differs from its folder's last sync, in the
    // folders that stand now (a folder that went keeps its durable entries, whatever became of
    // them).
    std::vector<Slot> slots;
    for (const auto& [folder, now] : cut.now) {
      static const Listing kNone;
      auto d = cut.durable.find(folder);
      const Listing& before = d == cut.durable.end() ? kNone : d->second;
      std::set<std::string> names;
      for (const auto& [name, entry] : before) names.insert(name);
      for (const auto& [name, entry] : now) names.insert(name);
      for (const std::string& name : names) {
        auto b = before.find(name);
        auto n = now.find(name);
        const Entry* was = b == before.end() ? nullptr : &b->second;
        const Entry* is = n == now.end() ? nullptr : &n->second;
        if (was && is && was->id == is->id) continue;
        slots.push_back({folder, name, was, is});
      }
    }
    // One change per set of slots that share an inode: a rename is a name removed and a name
    // added of one inode, made or undone as one.
    std::vector<size_t> parent(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) parent[i] = i;
    std::function<size_t(size_t)> root = [&](size_t i) {
      return parent[i] == i ? i : parent[i] = root(parent[i]);
    };
    std::map<Id, size_t> byId;
    for (size_t i = 0; i < slots.size(); ++i) {
      for (const Entry* e : {slots[i].before, slots[i].now}) {
        if (!e) continue;
        auto [it, fresh] = byId.emplace(e->id, i);
        if (!fresh) parent[root(i)] = root(it->second);
      }
    }
    std::map<size_t, std::set<size_t>> changes;
    for (size_t i = 0; i < slots.size(); ++i) changes[root(i)].insert(i);
    // A name made afresh over another file (removed, then created: its new inode stands nowhere
    // else) is two changes, so the name may also be found empty.
    auto afresh = [&](const std::set<size_t>& change) {
      const Slot& s = slots[*change.begin()];
      return change.size() == 1 && s.before && s.now;
    };

    std::map<Id, std::string> paths = m.FolderPaths(cut);
    auto describe = [&](const std::set<size_t>& change) {
      std::string text;
      for (size_t i : change) {
        const Slot& s = slots[i];
        const std::string path = Join(paths.count(s.folder) ? paths[s.folder] : "?", s.name);
        text += text.empty() ? "" : " ";
        text += (!s.before ? "+" : !s.now ? "-" : "~") + path;
      }
      return text;
    };

    // The variants: none kept (strict), all kept, each change alone kept and alone lost; a name
    // made afresh found empty: its removal alone kept, or its creation alone lost; and every
    // removal kept with every creation lost.
    struct Variant {
      std::set<size_t> applied, removed;
      std::string how;
    };
    std::set<size_t> all;
    for (size_t i = 0; i < slots.size(); ++i) all.insert(i);
    auto without = [](std::set<size_t> from, const std::set<size_t>& gone) {
      for (size_t i : gone) from.erase(i);
      return from;
    };
    std::vector<Variant> variants;
    variants.push_back({{}, {}, "strict"});
    if (model != kStrict && !changes.empty()) {
      variants.push_back({all, {}, "every pending change kept"});
      std::set<size_t> removals;
      for (const auto& [r, change] : changes) {
        variants.push_back({change, {}, "kept only " + describe(change)});
        variants.push_back({without(all, change), {}, "lost only " + describe(change)});
        if (change.size() != 1 || !slots[*change.begin()].before) continue;
        removals.insert(*change.begin());
        if (!afresh(change)) continue;
        const std::string path = describe(change).substr(1);
        variants.push_back({{}, change, "kept only the removal of " + path});
        variants.push_back({without(all, change), change, "lost only the new file at " + path});
      }
      if (!removals.empty()) variants.push_back({{}, removals, "every removal kept, nothing made"});
    }
    // Every order: each change kept or lost, a name made afresh also found empty, in every
    // combination (the ones above among them, and named as they are).
    std::vector<std::pair<const std::set<size_t>*, bool>> choices;  // a change, made afresh
    size_t combinations = 1;
    for (const auto& [r, change] : changes) {
      choices.push_back({&change, afresh(change)});
      combinations = std::min(combinations * (afresh(change) ? 3 : 2), kMostCombinations + 1);
    }
    if (model == kEveryOrder && combinations <= kMostCombinations) {
      std::vector<int> pick(choices.size(), 0);  // 0 lost, 1 kept, 2 found empty
      for (;;) {
        size_t i = 0;
        while (i < pick.size() && ++pick[i] == (choices[i].second ? 3 : 2)) pick[i++] = 0;
        if (i == pick.size()) break;
        Variant v;
        std::string kept, empty;
        for (size_t j = 0; j < pick.size(); ++j) {
          std::set<size_t>& to = pick[j] == 1 ? v.applied : v.removed;
          if (pick[j] != 0) to.insert(choices[j].first->begin(), choices[j].first->end());
          std::string& text = pick[j] == 1 ? kept : empty;
          if (pick[j] != 0) text += " " + describe(*choices[j].first).substr(pick[j] == 1 ? 0 : 1);
        }
        v.how = (kept.empty() ? "kept none" : "kept" + kept) +
                (empty.empty() ? "" : ", found empty" + empty) + ", lost the rest";
        variants.push_back(std::move(v));
      }
    }
    for (const auto& [applied, removed, how] : variants) {
      std::vector<Node> nodes = m.Disk(cut, slots, applied, removed);
      std::string key;
      for (const Node& n : nodes) {
        char meta[64];
        std::snprintf(meta, sizeof meta, "|%d|%o|%p|", int(n.folder), n.mode,
                      static_cast<const void*>(n.bytes.get()));
        key += n.path;
        key += meta;
      }
      const std::string what = "cut " + std::to_string(c) + " (" + cut.name + "), " + how;
      auto [it, fresh] = index.emplace(key, states.size());
      if (fresh) {
        State s;
        s.firstCut = s.cut = int(c);
        s.what = what;
        s.nodes = std::move(nodes);
        states.push_back(std::move(s));
      } else if (states[it->second].cut != int(c)) {  // named by its first variant of a cut
        states[it->second].cut = int(c);
        states[it->second].what = what;
      }
    }
  }
  auto acked = [&](int cut) {
    return uint64_t(std::upper_bound(m.acks.begin(), m.acks.end(), cut) - m.acks.begin());
  };
  for (State& s : states) {
    s.firstAcked = acked(s.firstCut);
    s.acked = acked(s.cut);
  }
  return states;
}

std::vector<PowerCut::State> PowerCut::Sample(std::vector<State> states, size_t n) {
  if (const char* match = std::getenv("QUV_POWER_CUT_MATCH"); match && *match) {
    std::vector<State> matching;
    for (State& s : states) {
      if (s.what.find(match) != std::string::npos) matching.push_back(std::move(s));
    }
    return matching;
  }
  const char* all = std::getenv("QUV_POWER_CUT_ALL");
  if ((all && std::string(all) == "1") || states.size() <= n || n == 0) return states;
  std::vector<State> picked;
  for (size_t i = 0; i < n; ++i) {
    picked.push_back(std::move(states[n == 1 ? 0 : i * (states.size() - 1) / (n - 1)]));
  }
  return picked;
}

const PowerCut::Node* PowerCut::State::Find(const std::string& path) const {
  for (const Node& n : nodes) {
    if (n.path == path) return &n;
  }
  return nullptr;
}

const std::string* PowerCut::State::Bytes(const std::string& path) const {
  static const std::string kEmpty;
  const Node* n = Find(path);
  if (!n || n->folder) return nullptr;
  return n->bytes ? n->bytes.get() : &kEmpty;
}

bool PowerCut::State::Build(const std::string& dir, std::string* why) const {
  auto fail = [&](const std::string& what) {
    if (why) *why = what + ": " + std::strerror(errno);
    return false;
  };
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(dir);
  for (const Node& n : nodes) {
    const std::string host = dir + n.path;
    if (n.folder) {
      if (::mkdir(host.c_str(), 0700) != 0) return fail(host);
    } else {
      int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return fail(host);
      const std::string* bytes = n.bytes.get();
      for (size_t done = 0; bytes && done < bytes->size();) {
        ssize_t w = ::write(fd, bytes->data() + done, bytes->size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ::close(fd);
          return fail(host);
        }
        done += size_t(w);
      }
      ::close(fd);
    }
    if (::chmod(host.c_str(), n.mode) != 0) return fail(host);
  }
  return true;
}

}  // namespace quvtest
