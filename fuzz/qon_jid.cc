// libFuzzer target: JID texts and ids. The input is a JID text (parsed, serialised, parsed again:
// the parts must come back the same; an account's JID turns into an id, back into a JID and into
// the same id) and, from its first 36 bytes, an id (to a JID and back to the same id). The
// account manager's conversions run on both. A registry with the environment name and a settings
// file with the service domain lie under a temporary root.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "platform/path.h"
#include "platform/settings.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_jid.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/common/quv_qon_util.h"
#include "tools/regwriter.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::string& Root() {
  static std::string root;
  return root;
}

void RemoveRoot() {
  std::string command = "rm -rf '" + Root() + "'";
  if (system(command.c_str()) != 0) return;
}

bool SetUp() {
  const char* tmp = getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/quvfuzz-jid.XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) return false;
  Root() = folder;
  atexit(RemoveRoot);
  platform::SetRoot(folder);
  quvtools::RegImage image;
  image.entries = {quvtools::StrEntry(kQuvQonRegKeyEnv, "np")};
  std::string error;
  if (!quvtools::WriteRegistry(folder + quv::regmgr::kRegistryPath, image, &error)) return false;
  if (system(("mkdir -p '" + folder + "/etc'").c_str()) != 0) return false;
  std::ofstream(folder + "/etc/yolcore.conf") << kQuvQonJidDomainSetting << " = chat.quv.example\n";
  platform::settings::Reload();
  quvRegMgrModuleStart();
  return _quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName) ==
         0;
}

struct Parts {
  std::string local, domain, resource;
  bool operator==(const Parts&) const = default;
};

// Parses in the callers' two steps; false when the text does not parse.
bool Parse(const char* text, Parts* parts) {
  uint32_t needed = 0;
  if (quvQonUtilParseJid(nullptr, text, nullptr, 0, &needed) != 0) return false;
  std::vector<char> buffer(needed);
  QuvQonJid jid;
  // One byte short is refused and leaves no parts.
  if (needed > 0) {
    Check(quvQonUtilParseJid(&jid, text, buffer.data(), needed - 1, nullptr) ==
          kQuvQonUtilErrorNoSpace);
    Check(jid.local == nullptr && jid.domain == nullptr && jid.resource == nullptr);
  }
  Check(quvQonUtilParseJid(&jid, text, buffer.data(), needed, nullptr) == 0);
  *parts = {jid.local, jid.domain, jid.resource};
  Check(needed == parts->local.size() + parts->domain.size() + parts->resource.size() + 3);
  return true;
}

std::string Serialize(const QuvQonJid& jid) {
  uint32_t needed = 0;
  if (quvQonUtilSerializeJid(&jid, nullptr, 0, &needed) != 0) return {};
  std::vector<char> text(needed);
  Check(quvQonUtilSerializeJid(&jid, text.data(), needed, nullptr) == 0);
  Check(std::strlen(text.data()) + 1 == needed);
  return text.data();
}

// The same account: online id, domain and country, and platform code up to its first zero byte.
bool SameAccount(const QuvQonId& a, const QuvQonId& b) {
  return std::strncmp(a.handle.data, b.handle.data, sizeof a.handle.data) == 0 &&
         std::memcmp(a.domain, b.domain, 4) == 0 &&
         std::strncmp(a.platform, b.platform, sizeof a.platform) == 0;
}

bool IsLocalText(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '+' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// An id to its JID parts and back: the same account.
void IdToJidAndBack(const QuvQonId& id) {
  uint32_t needed = 0;
  if (quvQonUtilQonIdToJid(nullptr, &id, nullptr, 0, &needed) != 0) return;
  std::vector<char> buffer(needed);
  QuvQonJid jid;
  Check(quvQonUtilQonIdToJid(&jid, &id, buffer.data(), needed, nullptr) == 0);
  QuvQonId back;
  Check(quvQonUtilJidToQonId(&back, &jid) == 0);
  Check(SameAccount(back, id) && back.reserved[0] == 1);
  // The account manager's text has no resource; an online id of the characters a JID's local part
  // holds reads back as the account without platform.
  char text[128];
  int32_t rc = quvQonManagerUtilConvertQonIdToJid(&id, text, sizeof text);
  Check(rc == 0);
  if (IsLocalText(id.handle.data, strnlen(id.handle.data, sizeof id.handle.data))) {
    Check(quvQonManagerUtilConvertJidToQonId(text, &back) == 0);
    QuvQonId bare = id;
    std::memset(bare.platform, 0, sizeof bare.platform);
    Check(SameAccount(back, bare));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = SetUp();
  Check(ready);
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first zero byte

  Parts parts;
  if (Parse(text.c_str(), &parts)) {
    QuvQonJid jid = {parts.local.c_str(), parts.domain.c_str(), parts.resource.c_str()};
    std::string again = Serialize(jid);
    if (!again.empty()) {
      Parts reparsed;
      Check(Parse(again.c_str(), &reparsed) && reparsed == parts);
    }
    QuvQonId id;
    if (quvQonUtilJidToQonId(&id, &jid) == 0) {
      Check(id.reserved[0] == 1);
      IdToJidAndBack(id);
    }
    QuvQonId managed;
    int32_t rc = quvQonManagerUtilConvertJidToQonId(text.c_str(), &managed);
    Check(rc == 0 || rc == QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  }

  if (size >= sizeof(QuvQonId)) {
    QuvQonId id;
    std::memcpy(&id, data, sizeof id);
    IdToJidAndBack(id);
  }
  return 0;
}
