// The patch checker against the real game patch library and nginx over TLS: a version file that
// offers a newer patch comes back as the trigger's answer and its packages.
#include "update/game_update_fixture.h"
#include "update/patch_checker.h"

namespace {

using namespace game_update_test;
using quv::Updater::Checker::PatchChecker;

TEST_F(GameUpdateTest, PatchCheckerReadsANewerPatchAndItsPackages) {
  Serve(FilePath("np", kTitle), kTwoPackages);
  PatchChecker checker;
  QuvUpsrvUpdateCheckGameUpdateParam request{};
  std::strcpy(request.titleId, kTitle);
  std::strcpy(request.appVersion, "01.00");
  std::strcpy(request.contentId, kContentId);
  QuvUpsrvUpdateCheckGameUpdateResult answer{};
  ASSERT_EQ(checker.Check(&request, &answer), 0);
  EXPECT_EQ(answer.kind, kQuvUpsrvGameUpdatePatch);
  EXPECT_STREQ(answer.version, "01.02");
  EXPECT_STREQ(answer.tagName, "release");
  EXPECT_STREQ(answer.title, "Patch 2");
  EXPECT_STREQ(answer.changeInfoUrl, "http://info.example.test/2");
  EXPECT_EQ(answer.packageCount, 2);
  EXPECT_EQ(answer.flags, 0u);

  // The packages in ascending order, as the trigger's records.
  QuvUpsrvUpdateCheckGameUpdatePackageInfo first{}, second{}, none{};
  ASSERT_EQ(checker.GetPackageInfo(0, &first), 0);
  ASSERT_EQ(checker.GetPackageInfo(1, &second), 0);
  EXPECT_EQ(checker.GetPackageInfo(2, &none), kQuvGameUpdateErrNoPackage);
  EXPECT_EQ(first.size, 1000u);
  EXPECT_EQ(first.sha1[0], 0xAA);
  EXPECT_STREQ(first.manifestUrl, "http://cdn.example.test/01.01.json");
  EXPECT_EQ(first.packageType, 1u);
  EXPECT_EQ(second.size, 2000u);
  EXPECT_STREQ(second.manifestUrl, "http://cdn.example.test/m2.json");
  EXPECT_EQ(second.packageType, 0u);

  // The library was asked for the title itself (no request title id), once.
  QuvGameUpdateInitParamInternal sent{};
  ASSERT_EQ(checker.GetInitParam(&sent), 0);
  EXPECT_STREQ(sent.titleId, kTitle);
  const std::vector<std::string> seen = SeenAtLeast(web_, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].substr(0, seen[0].find('|')), FilePath("np", kTitle));
}

}  // namespace
