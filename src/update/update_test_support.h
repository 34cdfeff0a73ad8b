// Helpers of the update checker's tests, benchmark and fuzz target: settings-registry fixtures and
// the four records written out as text, so that two readings of a list compare as strings.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "tools/regwriter.h"
#include "update/checker_util.h"
#include "update/update_checker.h"
#include "update/update_list_records.h"

namespace update_test {

using quv::Updater::Checker::ForceUpdate;
using quv::Updater::Checker::RecoveryDak;
using quv::Updater::Checker::SystemDak;
using quv::Updater::Checker::SystemExDak;
using quv::Updater::Checker::UpdateData;

// Writes the registry at the host path given and loads it; false with the reason on failure.
inline bool LoadRegistry(const std::string& host_path, std::vector<quvtools::RegEntry> entries,
                         std::string* error) {
  quvtools::RegImage image;
  image.entries = std::move(entries);
  if (!quvtools::WriteRegistry(host_path, image, error)) return false;
  return quvRegMgrModuleStart() == 0;
}

inline quvtools::RegEntry Region(int32_t code) {
  return quvtools::IntEntry(quv::Updater::Checker::kRegKeyRegionCode, code);
}

// The registry of a unit of the region code given, with further entries, at the device root whose
// registry file is at the host path given.
inline bool LoadUnit(const std::string& host_path, int32_t region,
                     std::vector<quvtools::RegEntry> more, std::string* error) {
  more.push_back(Region(region));
  return LoadRegistry(host_path, std::move(more), error);
}
inline quvtools::RegEntry DevelopmentCheck(int32_t on) {
  return quvtools::IntEntry(quv::Updater::Checker::kRegKeyDevelopmentCheck, on);
}
inline quvtools::RegEntry ListUrl(const std::string& url) {
  return quvtools::StrEntry(quv::Updater::Checker::kRegKeyUpdateListUrl, url);
}

// A list whose one region (of the id given) holds the content given.
inline std::string InRegion(const std::string& content, const std::string& id = "us") {
  return "<update_data_list><region id=\"" + id + "\">" + content + "</region></update_data_list>";
}

// A system_dak of version 1.0.1 around one update_data holding what is given.
inline std::string SystemDakOf(const std::string& image) {
  return "<system_dak version=\"1.0.1\"><update_data>" + image + "</update_data></system_dak>";
}

inline std::string Text(const char* text, bool flag) {
  return flag ? std::string("\"") + text + "\"" : std::string("-");
}

inline std::string Entries(const std::vector<UpdateData>& entries) {
  std::string out;
  for (const UpdateData& e : entries) {
    int32_t type = -1;
    uint64_t size = 0;
    quv::Updater::Checker::TextBuffer url = {};
    e.GetUpdateType(&type);
    e.GetDakSize(&size);
    e.GetUrl(url);
    char line[64];
    std::snprintf(line, sizeof line, " [%d %llu ", int(type), (unsigned long long)size);
    out += line + std::string(url) + "]";
  }
  return out;
}

// Everything the records hold, one line each.
inline std::string Describe(const SystemDak& s, const SystemExDak& x, const RecoveryDak& r,
                            const ForceUpdate& f) {
  std::string out = "system " + Text(s.version(), s.versionFlag()) + " " +
                    Text(s.label(), s.labelFlag()) + Entries(s.updateData()) + "\n";
  out += std::string("ex ") + x.version() + " " + x.label() + " " + x.productId() +
         Entries(x.updateData()) + "\n";
  out += std::string("recovery ") + r.recoveryType() + " " + r.preinstVersion() + " " +
         r.systemVersion() + " " + r.systemLabel() + " " + r.systemExVersion() + " " +
         r.systemExLabel() + " " + r.systemExProductId() + Entries(r.updateData()) + "\n";
  out += "force";
  for (int i = 0; i < ForceUpdate::kFieldCount; ++i) {
    const auto field = ForceUpdate::Field(i);
    out += ' ';
    out += Text(f.text(field), f.flag(field));
  }
  return out + "\n";
}

inline std::string Describe(const quv::Updater::Checker::UpdateChecker& c) {
  return Describe(c.systemDak(), c.systemExDak(), c.recoveryDak(), c.forceUpdate());
}

}  // namespace update_test
