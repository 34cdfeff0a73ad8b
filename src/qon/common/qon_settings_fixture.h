// Tests of the online-service settings: a root of their own with a settings registry and a
// deployment settings file written by the test, and the environment cache empty at both ends.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "platform/settings.h"
#include "qon/common/quv_qon_jid.h"
#include "qon/common/quv_qon_util.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace quvtest {

inline constexpr const char* kQonTestJidDomain = "chat.quv.example";

class QonSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { quvQonUtilResetEnvCacheForTest(); }
  void TearDown() override {
    quvQonUtilResetEnvCacheForTest();
    platform::settings::Reload();
  }

  // Writes the registry with these entries and loads it.
  void WriteRegistry(const std::vector<quvtools::RegEntry>& entries) {
    quvtools::RegImage image;
    image.entries = entries;
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
  }
  void WriteEnv(const std::string& env) {
    WriteRegistry({quvtools::StrEntry(kQuvQonRegKeyEnv, env)});
  }
  // The deployment settings file with the JID service domain (none: without it).
  void WriteJidDomain(const std::string& domain) {
    std::string text = "# test settings\n";
    if (!domain.empty()) text += std::string(kQuvQonJidDomainSetting) + " = " + domain + "\n";
    root_.WriteFile("/etc/yolcore.conf", text, 0600);
    platform::settings::Reload();
  }

  TempRoot root_;
};

}  // namespace quvtest
