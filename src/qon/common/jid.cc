/*
 * Converts between the text form local@domain/resource, the split QuvQonJid whose three pointers
 * lead into a caller buffer, and QuvQonId. Parsing and both buffer-writing calls work in two
 * modes: given an output and a buffer they fill it, and given only `needed` they report the bytes
 * required, terminators included. A JID domain must be two pairs of letters or digits, each
 * followed by a dot, then an environment part and the service domain from settings. The pairs are
 * stored in the id's domain and region, and the local part in its handle.
 */
#include <cstring>
#include <optional>
#include <string>

#include "platform/settings.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_jid.h"
#include "qon/common/quv_qon_util.h"

namespace {

constexpr size_t kOnlineIdChars = sizeof(QuvQonOnlineId::data);
constexpr size_t kResourceChars = sizeof(QuvQonId::platform);
// "cc.rr." before the environment name.
constexpr size_t kAreaChars = 6;

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsLocalChar(char c) {
  return IsAlnum(c) || c == '-' || c == '.' || c == '+' || c == '_';
}
bool IsDomainChar(char c) {
  return IsAlnum(c) || c == '-' || c == '.' || c == '_';
}

// The service domain; empty counts as none.
std::optional<std::string> ServiceDomain() {
  // A missing or empty setting makes both JID/QonId conversions fail with InvalidJid.
  std::optional<std::string> domain = platform::settings::Get(kQuvQonJidDomainSetting);
  if (domain && domain->empty()) return std::nullopt;
  return domain;
}

// Copies `length` bytes and a terminator at `*at` when they fit before `end`.
bool Put(char** at, const char* end, const char* text, size_t length) {
  // There must be room for the bytes plus a terminator; on failure nothing is written and *at is
  // unchanged.
  if (size_t(end - *at) < length + 1) return false;
  std::memcpy(*at, text, length);
  (*at)[length] = '\0';
  *at += length + 1;
  return true;
}

// Appends without terminator; the caller has checked the room.
void Append(char** at, const char* text, size_t length) {
  std::memcpy(*at, text, length);
  *at += length;
}

}  // namespace

int32_t quvQonUtilParseJid(QuvQonJid* jid, const char* text, char* buffer, uint32_t size,
                           uint32_t* needed) {
  if (text == nullptr) return kQuvQonUtilErrorInvalidArgument;
  const bool fill = jid != nullptr && buffer != nullptr;
  if (fill) {
    *jid = {nullptr, nullptr, nullptr};
  } else if (needed == nullptr) {
    return kQuvQonUtilErrorInvalidArgument;
  }
  const char* p = text;
  while (*p == ' ') ++p;
  if (*p == '\0') return kQuvQonUtilErrorInvalidJid;

  const char* run = p;
  while (IsLocalChar(*run)) ++run;
  const char* local = p;
  size_t local_length = 0;
  // A local part is taken only when a non-empty run of local characters ends at '@'. Otherwise the
  // domain starts at once, and local keeps length 0 but still gets its own empty string in the
  // buffer.
  if (run != p && *run == '@') {
    local_length = size_t(run - p);
    p = run + 1;
  }
  const char* domain = p;
  while (IsDomainChar(*p)) ++p;
  const char* domain_end = p;
  while (domain_end != domain && domain_end[-1] == '.') --domain_end;
  size_t domain_length = size_t(domain_end - domain);
  // One character after the kept domain is the separator (a trailing dot when the domain had
  // one); the rest is the resource.
  const char* resource = domain_end;
  if (*resource != '\0') ++resource;
  size_t resource_length = std::strlen(resource);

  const size_t total = local_length + domain_length + resource_length + 3;
  if (fill) {
    char* at = buffer;
    const char* end = buffer + size;
    char* parts[3];
    parts[0] = at;
    bool fits = Put(&at, end, local, local_length);
    parts[1] = at;
    fits = fits && Put(&at, end, domain, domain_length);
    parts[2] = at;
    fits = fits && Put(&at, end, resource, resource_length);
    // If a part does not fit, the error returns before *needed is written, and *jid keeps the
    // nulls it was cleared to.
    if (!fits) return kQuvQonUtilErrorNoSpace;
    *jid = {parts[0], parts[1], parts[2]};
  }
  if (needed != nullptr) *needed = uint32_t(total);
  return 0;
}

int32_t quvQonUtilSerializeJid(const QuvQonJid* jid, char* buffer, uint32_t size,
                               uint32_t* needed) {
  if (jid == nullptr || jid->domain == nullptr || jid->domain[0] == '\0')
    return kQuvQonUtilErrorInvalidJid;
  const size_t local_length = jid->local != nullptr ? std::strlen(jid->local) : 0;
  const size_t domain_length = std::strlen(jid->domain);
  const size_t resource_length = jid->resource != nullptr ? std::strlen(jid->resource) : 0;
  // An absent or empty local part or resource adds neither its text nor its separator: "a", "b.c",
  // "r" need 2+3+2+1 = 8 bytes, and the domain alone needs its length plus 1.
  const size_t total = (local_length != 0 ? local_length + 1 : 0) + domain_length +
                       (resource_length != 0 ? resource_length + 1 : 0) + 1;
  if (needed != nullptr) *needed = uint32_t(total);
  if (buffer == nullptr) return 0;
  if (size < total) return kQuvQonUtilErrorNoSpace;
  char* at = buffer;
  if (local_length != 0) {
    Append(&at, jid->local, local_length);
    *at++ = '@';
  }
  Append(&at, jid->domain, domain_length);
  if (resource_length != 0) {
    *at++ = '/';
    Append(&at, jid->resource, resource_length);
  }
  *at = '\0';
  return 0;
}

int32_t quvQonUtilJidToQonId(QuvQonId* id, const QuvQonJid* jid) {
  if (id == nullptr || jid == nullptr) return kQuvQonUtilErrorInvalidArgument;
  if (jid->local == nullptr || jid->domain == nullptr) return kQuvQonUtilErrorInvalidJid;
  // Bounding the scan at one past the handle width catches an overlong local part without reading
  // further; a local part of exactly that width fills the handle with no terminator.
  const size_t local_length = strnlen(jid->local, kOnlineIdChars + 1);
  if (local_length == 0 || local_length > kOnlineIdChars) return kQuvQonUtilErrorInvalidJid;
  // "cc.rr.", read one character at a time so that a short domain stops at its terminator.
  const char* d = jid->domain;
  for (size_t i = 0; i < kAreaChars; ++i) {
    const bool dot = i == 2 || i == 5;
    if (dot ? d[i] != '.' : !IsAlnum(d[i])) return kQuvQonUtilErrorInvalidJid;
  }
  // The first dot after the pairs ends the environment part, so that part holds no dot, and
  // everything after the dot must equal the configured service domain exactly.
  const char* service = std::strchr(d + kAreaChars, '.');
  if (service == nullptr) return kQuvQonUtilErrorInvalidJid;
  std::optional<std::string> expected = ServiceDomain();
  if (!expected || std::strcmp(service + 1, expected->c_str()) != 0)
    return kQuvQonUtilErrorInvalidJid;
  const size_t resource_length =
      jid->resource != nullptr ? strnlen(jid->resource, kResourceChars + 1) : 0;
  if (resource_length > kResourceChars) return kQuvQonUtilErrorInvalidJid;

  std::memset(id, 0, sizeof *id);
  std::memcpy(id->handle.data, jid->local, local_length);
  // Only the four pair characters are kept; the dots and the environment part are dropped, so
  // converting back inserts whatever quvQonUtilGetEnv then gives.
  id->domain[0] = d[0];
  id->domain[1] = d[1];
  id->region[0] = d[3];
  id->region[1] = d[4];
  if (resource_length != 0) std::memcpy(id->platform, jid->resource, resource_length);
  id->reserved[0] = kQuvQonIdComplete;
  return 0;
}

int32_t quvQonUtilQonIdToJid(QuvQonJid* jid, const QuvQonId* id, char* buffer, uint32_t size,
                             uint32_t* needed) {
  if (id == nullptr) return kQuvQonUtilErrorInvalidArgument;
  if (id->reserved[0] != kQuvQonIdComplete) return kQuvQonUtilErrorIncompleteId;
  const bool fill = jid != nullptr && buffer != nullptr;
  if (!fill && needed == nullptr) return kQuvQonUtilErrorInvalidArgument;
  // The environment is fetched before the size is computed, so its failure is returned even in
  // size-only mode.
  char env[kQuvQonEnvBufferSize] = {};
  int32_t rc = quvQonUtilGetEnv(env);
  if (rc < 0) return rc;
  if (fill) *jid = {nullptr, nullptr, nullptr};

  const size_t online_length = strnlen(id->handle.data, kOnlineIdChars);
  if (online_length == 0 || !IsAlnum(id->domain[0]) || !IsAlnum(id->domain[1]) ||
      !IsAlnum(id->region[0]) || !IsAlnum(id->region[1]))
    return kQuvQonUtilErrorIncompleteId;
  const size_t resource_length = strnlen(id->platform, kResourceChars);
  std::optional<std::string> service = ServiceDomain();
  if (!service) return kQuvQonUtilErrorInvalidJid;
  const size_t env_length = std::strlen(env);
  // Three terminators, the two dots after the pairs, the dot before the service domain and the
  // four pair characters.
  const size_t total = online_length + env_length + resource_length + service->size() + 10;
  // For example, a handle of 5, an environment of 3, no platform and a service domain of 7 need
  // 5+3+0+7+10 = 25 bytes.
  if (needed != nullptr) *needed = uint32_t(total);
  if (!fill) return 0;
  if (size < total) return kQuvQonUtilErrorNoSpace;

  char* at = buffer;
  const char* local = at;
  Append(&at, id->handle.data, online_length);
  *at++ = '\0';
  const char* domain = at;
  const char area[kAreaChars] = {id->domain[0], id->domain[1], '.',
                                 id->region[0], id->region[1], '.'};
  Append(&at, area, kAreaChars);
  Append(&at, env, env_length);
  *at++ = '.';
  // The service domain is copied with its terminator (size()+1), which closes the domain part; the
  // resource follows with its own terminator and is empty when the platform is.
  Append(&at, service->c_str(), service->size() + 1);
  const char* resource = at;
  Append(&at, id->platform, resource_length);
  *at = '\0';
  *jid = {local, domain, resource};
  return 0;
}
