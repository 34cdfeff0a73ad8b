/*
 * Fetches an update list over HTTP and answers update queries from the four records it fills.
 * ParseUpdateList first applies the development skip rule. It then takes the list URL from the
 * caller, from the registry, or, when Util::IsCex reports true and the registry has none, from the
 * CDN URL built from the region code and the host-pattern setting. It streams the body in
 * kPieceSize pieces into UpdateListParser and completes image sizes through checkDakSize. Queries
 * read m_isSkipped and m_isParsed, and m_isParsed is set only when every step returned 0.
 */
#include "update/update_checker.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/quv_regmgr.h"
#include "platform/settings.h"
#include "update/checker_download.h"
#include "update/checker_util.h"
#include "update/update_list_parser.h"
#include "update/update_result.h"

namespace quv::Updater::Checker {
namespace {

// The region code for development regions in lenient mode, and for any region code CdnRegionCode
// does not know, in either mode.
constexpr const char* kLenientCdnCode = "jp";

}  // namespace

bool UpdateChecker::doSkipUpdateCheck() const {
  const int region = Util::GetRegion();
  if (region < kRegionDevelopmentFirst || region > kRegionDevelopmentLast) return false;
  int32_t takesPart = 0;
  // A failed registry read counts as not taking part, as does 0, so a development unit without the
  // entry is skipped.
  return quvRegMgrGetInt(kRegKeyDevelopmentCheck, &takesPart) != 0 || takesPart == 0;
}

int UpdateChecker::getCdnUrl(char (&out)[kCdnUrlSize], bool strict) const {
  int32_t region = 0;
  if (int rc = quvRegMgrGetInt(kRegKeyRegionCode, &region); rc != 0) {
    LogError("quvRegMgrGetInt() : %x\n", unsigned(rc));
    return rc;
  }
  const char* code = CdnRegionCode(region);
  if (region >= kRegionDevelopmentFirst && region <= kRegionDevelopmentLast) {
    // Strict callers (getUrl) refuse development regions; GetInternetConnectTestPath passes false
    // and gets "jp".
    if (strict) {
      LogError("CDN URL zvcode : %x\n", unsigned(region));
      return kUpdErrCdnUrlDevelopment;
    }
    code = kLenientCdnCode;
  } else if (code == nullptr) {
    LogError("unknown zvcode : %x\n", unsigned(region));
    code = kLenientCdnCode;
  }
  // The host's one "%s" is replaced as text: the setting is never used as a format.
  std::string host = platform::settings::Get(kCdnHostPatternSetting).value_or("");
  if (host.empty()) {
    LogError("%s is not set\n", kCdnHostPatternSetting);
    return kUpdErrNoListUrl;
  }
  // Only the first "%s" is replaced: "%s.update.example.test:8080" for region "us" gives
  // "us.update.example.test:8080". A pattern without one is used unchanged.
  if (size_t at = host.find("%s"); at != std::string::npos) host.replace(at, 2, code);
  char path[sizeof "/update/drom/list/xx/drom-updatelist.xml"];
  std::snprintf(path, sizeof path, kCdnListPath, code);
  const std::string url = "http://" + host + path;
  // A URL of 512 bytes or more is refused, because out must also hold the terminating NUL copied
  // below.
  if (url.size() >= kCdnUrlSize) {
    LogError("%s makes a URL over %zu bytes\n", kCdnHostPatternSetting, kCdnUrlSize - 1);
    return kUpdErrNoListUrl;
  }
  std::memcpy(out, url.c_str(), url.size() + 1);
  return 0;
}

int UpdateChecker::getUrl(TextBuffer& out) const {
  char buffer[kRegUpdateListUrlSize] = {};
  const int read = quvRegMgrGetStr(kRegKeyUpdateListUrl, buffer, kRegUpdateListUrlSize);
  bool cex = false;
  if (int rc = Util::IsCex(&cex); rc != 0) return rc;
  int rc = 0;
  if (cex) {
    // A failed read or an empty string falls back to the strict CDN URL, and its code becomes the
    // result; on failure the zero-filled cdn leaves buffer empty.
    if (read != 0 || buffer[0] == '\0') {
      char cdn[kCdnUrlSize] = {};
      rc = getCdnUrl(cdn, true);
      std::memcpy(buffer, cdn, sizeof cdn);
    }
  } else {
    if (read != 0) LogError("quvRegMgrGetStr() failed : %x\n", unsigned(read));
    // An empty URL gives kUpdErrNoListUrl even when the read failed; otherwise the read's own code
    // is returned.
    rc = buffer[0] == '\0' ? kUpdErrNoListUrl : read;
  }
  static_assert(sizeof buffer <= sizeof out);
  std::memcpy(out, buffer, sizeof buffer);
  out[sizeof buffer - 1] = '\0';
  return rc;
}

int UpdateChecker::GetInternetConnectTestPath(char (&out)[kCdnUrlSize]) const {
  return getCdnUrl(out, false);
}

int UpdateChecker::ParseUpdateList(bool force, const char* url) {
  if (!force && doSkipUpdateCheck()) {
    m_isSkipped = true;
    return 0;
  }
  TextBuffer listUrl = {};
  if (url != nullptr) {
    // A longer URL would be cut into another one.
    const size_t length = strnlen(url, kTextBufferSize);
    if (length > kTextMax) return kUpdErrInvalidArgument;
    std::memcpy(listUrl, url, length);
  } else if (int rc = getUrl(listUrl); rc != 0) {
    return rc;
  }

  UpdateListParser parser;
  Download download;
  int request = 0;
  // Each step runs only after the previous one returned 0, so rc holds the first failure.
  int rc = parser.Initialize(&m_systemDak, &m_systemExDak, &m_recoveryDak, &m_forceUpdate);
  if (rc == 0) rc = download.Initialize(listUrl);
  if (rc == 0) rc = download.Connect(listUrl);
  if (rc == 0) rc = download.SendRequest(listUrl, &request);
  if (rc == 0) {
    // A full piece is followed by another read; a shorter one (an empty one too) is the last,
    // so a body whose length is a multiple of the piece size ends with an empty piece.
    unsigned char piece[kPieceSize];
    for (;;) {
      uint32_t received = 0;
      rc = download.Recv(request, piece, kPieceSize, &received);
      if (rc != 0) break;
      const bool last = received < kPieceSize;
      rc = parser.Parser(piece, received, last);
      // Only a negative parser result stops reading before the last piece.
      if (rc < 0 || last) break;
    }
  }
  // A request handle above 0 is destroyed even when the send or a read failed.
  if (request > 0) download.DestroyRequest(request);
  if (rc == 0) rc = parser.GetResult();
  if (rc == 0) rc = checkDakSize();
  // Only a fully successful download, parse and size completion marks the checker parsed; the
  // teardown below runs either way.
  if (rc == 0) m_isParsed = true;
  download.Disconnect();
  download.Finalize();
  parser.Finalize();
  return rc;
}

int UpdateChecker::checkDakSize() {
  if (int rc = m_systemDak.CheckDakSize(); rc != 0) return rc;
  // Extra and recovery images may be absent, so their kUpdErrNoData is ignored; the system
  // record's kUpdErrNoData fails the check.
  if (int rc = m_systemExDak.CheckDakSize(); rc != 0 && rc != kUpdErrNoData) return rc;
  if (int rc = m_recoveryDak.CheckDakSize(); rc != 0 && rc != kUpdErrNoData) return rc;
  return 0;
}

template <typename Dak>
int UpdateChecker::answer(const Dak& dak, bool* needed) const {
  // The argument is checked first, then the skip, then the parse, so a skipped checker answers "no
  // update" without being parsed.
  if (needed == nullptr) return kUpdErrInvalidArgument;
  if (m_isSkipped) {
    *needed = false;
    return 0;
  }
  if (!m_isParsed) return kUpdErrNotParsed;
  return dak.CheckUpdate(needed);
}

int UpdateChecker::CheckSystemUpdate(bool* needed) const {
  return answer(m_systemDak, needed);
}

int UpdateChecker::GetSystemDakInfo(dakInfo_t* info) const {
  if (info == nullptr) return kUpdErrInvalidArgument;
  // There is no skip case here: a skipped checker gets kUpdErrNotParsed.
  if (!m_isParsed) return kUpdErrNotParsed;
  return m_systemDak.GetDakInfo(info->label, &info->version, info->url, &info->size);
}

int UpdateChecker::CheckRecoveryUpdate(bool* needed) const {
  return answer(m_recoveryDak, needed);
}

int UpdateChecker::GetRecoveryDakInfo(dakInfo_t* info) const {
  if (info == nullptr) return kUpdErrInvalidArgument;
  if (!m_isParsed) return kUpdErrNotParsed;
  // The recovery record also returns a product id, which is read into a local and dropped.
  TextBuffer productId;
  return m_recoveryDak.GetDakInfo(info->label, &info->version, info->url, productId, &info->size);
}

int UpdateChecker::CheckForceSystemUpdate(QuvUpsrvUpdateCheckForceLevel level,
                                          QuvUpsrvUpdateCheckResult* result) const {
  if (result == nullptr) return kUpdErrInvalidArgument;
  if (m_isSkipped) {
    *result = QUV_UPSRV_UPDATE_CHECK_RESULT_NOT_FORCED;
    return 0;
  }
  if (!m_isParsed) return kUpdErrNotParsed;
  return m_forceUpdate.CheckSystemUpdate(level, result);
}

}  // namespace quv::Updater::Checker
