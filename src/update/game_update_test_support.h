// Helpers of the game patch version check's tests, fuzz target and benchmark: a handle that holds
// only what the version-file reader needs (context and parse blocks, no network), version files
// written from parts, and the context's reading as one line of text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "update/game_update_internal.h"

namespace game_update_test {

using quv::Updater::GameUpdate::GameUpdateContext;
using quv::Updater::GameUpdate::GameUpdatePackage;
using quv::Updater::GameUpdate::GameUpdateParse;

inline constexpr const char* kContentId = "EP0001-CUSA00001_00-GAMEPATCHTEST001";
inline constexpr const char* kSha1 = "0123456789abcdef0123456789ABCDEF01234567";

// A reader over a handle of its own, for a game of the content id and installed version given.
class Reader {
 public:
  explicit Reader(const char* installed = "", const char* contentId = kContentId) {
    context_ = static_cast<GameUpdateContext*>(std::calloc(1, sizeof(GameUpdateContext)));
    parse_ = static_cast<GameUpdateParse*>(std::calloc(1, sizeof(GameUpdateParse)));
    context_->allocate = std::malloc;
    context_->release = std::free;
    std::snprintf(context_->contentId, sizeof context_->contentId, "%s", contentId);
    if (installed[0] != '\0') {
      quv::Updater::GameUpdate::GameUpdateParseVersionStr(installed, &context_->appMajor,
                                                          &context_->appMinor, 1);
    }
    handle_.context = context_;
    handle_.parse = parse_;
    init_ = quv::Updater::GameUpdate::GameUpdateVersionFileParseInit(&handle_);
  }
  ~Reader() {
    quv::Updater::GameUpdate::GameUpdateFreePackages(context_);
    std::free(parse_);
    std::free(context_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  int32_t init() const { return init_; }
  // Feeds the document in pieces of `piece` bytes (0: whole), then ends it. The first negative
  // result stops the reading and is returned.
  int32_t Read(const std::string& doc, size_t piece = 0) {
    if (piece == 0) piece = doc.size() == 0 ? 1 : doc.size();
    for (size_t at = 0; at < doc.size(); at += piece) {
      const size_t n = doc.size() - at < piece ? doc.size() - at : piece;
      int32_t rc = quv::Updater::GameUpdate::GameUpdateVersionFileParse(&handle_, doc.data() + at,
                                                                        uint32_t(n));
      if (rc < 0) return rc;
    }
    return quv::Updater::GameUpdate::GameUpdateVersionFileParseTerm(&handle_);
  }

  GameUpdateContext* context() { return context_; }
  GameUpdateParse* parse() { return parse_; }
  QuvGameUpdateHandleInternal* handle() { return &handle_; }

  // What the reading left in the context: count, latest version, required system version,
  // flags and tag, then each listed package (version, size, type, title, change-information URL,
  // manifest URL).
  std::string Describe() const {
    char line[1024];
    std::snprintf(line, sizeof line, "count=%d latest=%02u.%02u sys=%u flags=%u tag=%s",
                  int(context_->packageCount), unsigned(context_->latestMajor),
                  unsigned(context_->latestMinor), unsigned(context_->requiredSystemVersion),
                  unsigned(context_->flags), context_->tagName);
    std::string out = line;
    for (const GameUpdatePackage* p = context_->packages; p != nullptr; p = p->next) {
      std::snprintf(line, sizeof line, " [%02u.%02u %llu %u \"%s\" \"%s\" %s]", unsigned(p->major),
                    unsigned(p->minor), (unsigned long long)p->size, unsigned(p->packageType),
                    p->title, p->changeInfoUrl, p->manifestUrl);
      out += line;
    }
    return out;
  }

 private:
  GameUpdateContext* context_;
  GameUpdateParse* parse_;
  QuvGameUpdateHandleInternal handle_{};
  int32_t init_ = 0;
};

// A package element. Every attribute but "system_ver" is written unless it holds kOmit; `extra`
// is added to the start tag and `content` inside the element.
inline constexpr const char* kOmit = "\x01";
struct Pkg {
  std::string version = kOmit;
  std::string size = "1000";
  std::string sha1 = kSha1;
  std::string manifest = "";  // "" gives http://cdn.example.test/<version>.json
  std::string contentId = kContentId;
  std::string type = "incremental";
  std::string systemVer = kOmit;
  std::string extra = "";
  std::string content = "";
};

inline std::string Package(const Pkg& p) {
  std::string out = "<package";
  auto add = [&](const char* name, const std::string& value) {
    if (value != kOmit) out += std::string(" ") + name + "=\"" + value + "\"";
  };
  add("version", p.version);
  add("size", p.size);
  add("sha1sum", p.sha1);
  add("manifest_url",
      p.manifest.empty() ? "http://cdn.example.test/" + p.version + ".json" : p.manifest);
  add("content_id", p.contentId);
  add("type", p.type);
  add("system_ver", p.systemVer);
  if (!p.extra.empty()) out += " " + p.extra;
  return out + ">" + p.content + "</package>";
}

// A version file of one tag holding the packages given.
inline std::string VersionFile(const std::string& packages, const std::string& tag = "name=\"t1\"",
                               const std::string& doc = "titleid=\"CUSA00001_00\"") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<titlepatch " + doc + "><tag " + tag + ">" +
         packages + "</tag></titlepatch>\n";
}

}  // namespace game_update_test
