// The update-list checker: does the update server offer a system-software image newer than the
// running system? One checker serves one check: ParseUpdateList chooses the list's URL (the
// settings registry's, or the update CDN's for the console's region), fetches the list by GET
// and streams it in 512-byte pieces into the update-list parser, which fills the four records;
// then it completes every image size the list left open. The queries answer from the records.
//
// Development units (region codes 385 and 386) take part only when registry int 0xAE9DA1EE is
// set; otherwise a check is skipped: no network, and the queries answer "no update".
//
// The update CDN's host is the setting "update_cdn_host_pattern" of "/etc/yolcore.conf": a host
// name with one "%s" for the two-letter region code (replaced as text) and a ":port" when the
// server is not on 80. Its value is never logged.
//
// Threads: none of its own, no locks; a checker runs on its caller's thread, and checkers on
// two threads share nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "update/quv_upsrv.h"
#include "update/update_list_records.h"

namespace quv::Updater::Checker {

// The answer record of GetSystemDakInfo and GetRecoveryDakInfo.
struct dakInfo_t {
  TextBuffer label;  // NUL-terminated
  uint32_t version;  // encoded
  TextBuffer url;    // NUL-terminated
  uint64_t size;     // bytes
};

class UpdateChecker {
 public:
  static constexpr const char* kCdnHostPatternSetting = "update_cdn_host_pattern";
  static constexpr const char* kCdnListPath = "/update/drom/list/%s/drom-updatelist.xml";
  // The CDN URL's buffer (GetInternetConnectTestPath); the URL is at most one byte shorter.
  static constexpr size_t kCdnUrlSize = 512;
  // The body is read and parsed in pieces of this size.
  static constexpr uint32_t kPieceSize = 512;

  UpdateChecker() = default;
  virtual ~UpdateChecker() = default;
  UpdateChecker(const UpdateChecker&) = default;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

  // Fetches and parses the list. Without force the development skip rule applies first; a null
  // url takes the registry's or the CDN's. 0 (also when skipped), or the first failure: the
  // registry's, kUpdErrNoListUrl, kUpdErrInvalidArgument for a url over 1,024 bytes, the HTTP
  // client's and the SAX parser's codes, kUpdErrHttpStatus, the parser's recorded code, and the
  // size completion's (kUpdErrNoData when the list offers no system image for the region).
  int ParseUpdateList(bool force, const char* url);
  // Skipped: false and 0. Not parsed: kUpdErrNotParsed. Else SystemDak::CheckUpdate.
  int CheckSystemUpdate(bool* needed) const;
  int GetSystemDakInfo(dakInfo_t* info) const;
  int CheckRecoveryUpdate(bool* needed) const;
  int GetRecoveryDakInfo(dakInfo_t* info) const;
  // Skipped: 0 and 0. Not parsed: kUpdErrNotParsed. Else ForceUpdate::CheckSystemUpdate.
  int CheckForceSystemUpdate(QuvUpsrvUpdateCheckForceLevel level,
                             QuvUpsrvUpdateCheckResult* result) const;
  // True when a check would be skipped (a development unit not taking part).
  bool doSkipUpdateCheck() const;
  // The CDN list URL of the region, "jp" for development and unknown codes.
  int GetInternetConnectTestPath(char (&out)[kCdnUrlSize]) const;
  // The size completion step of ParseUpdateList on its own.
  int checkDakSize();
  // Does nothing: a running check cannot be cancelled.
  int Cancel() { return 0; }

  bool isParsed() const { return m_isParsed; }
  bool isSkipped() const { return m_isSkipped; }
  const SystemDak& systemDak() const { return m_systemDak; }
  const SystemExDak& systemExDak() const { return m_systemExDak; }
  const RecoveryDak& recoveryDak() const { return m_recoveryDak; }
  const ForceUpdate& forceUpdate() const { return m_forceUpdate; }

 private:
  int getUrl(TextBuffer& out) const;
  int getCdnUrl(char (&out)[kCdnUrlSize], bool strict) const;
  // A CheckUpdate query: skipped, not parsed, or the record's answer.
  template <typename Dak>
  int answer(const Dak& dak, bool* needed) const;

  SystemDak m_systemDak;
  SystemExDak m_systemExDak;
  RecoveryDak m_recoveryDak;
  ForceUpdate m_forceUpdate;
  bool m_isParsed = false;
  bool m_isSkipped = false;
};

}  // namespace quv::Updater::Checker
