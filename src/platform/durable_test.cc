#include "platform/durable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/errno.h"
#include "platform/path.h"
#include "tests/support/planted.h"
#include "tests/support/temp_root.h"

namespace {

using platform::durable::Call;
using platform::durable::Step;

std::vector<std::string> g_hooked;

void RecordHook(Step step, const std::string& path, bool done, int result) {
  g_hooked.push_back(std::string(done ? "after " : "before ") + platform::durable::StepName(step) +
                     " " + path + " " + std::to_string(result));
}

TEST(DurableTest, StepsAreLoggedWithDevicePaths) {
  quvtest::TempRoot root;
  root.MakeDir("/user/a");
  int fd = ::open(root.Path("/user/a/f").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);

  g_hooked.clear();
  platform::durable::SetStepHook(RecordHook);
  platform::durable::StartLog();
  EXPECT_EQ(platform::durable::SyncFile(fd), 0);
  EXPECT_EQ(platform::durable::DataSync(fd), 0);
  EXPECT_EQ(platform::durable::Close(fd), 0);
  EXPECT_EQ(platform::durable::CreateEmpty("/user/a/flag", 0640), 0);
  EXPECT_EQ(platform::durable::SyncDir("/user/a"), 0);
  EXPECT_EQ(platform::durable::Unlink("/user/a/flag"), 0);
  // Failures in the platform's numbering.
  EXPECT_EQ(platform::durable::Unlink("/user/a/flag"), platform::kENOENT);
  EXPECT_EQ(platform::durable::SyncDir("/user/a/f"), platform::kENOTDIR);
  EXPECT_EQ(platform::durable::SyncFile(-1), platform::kEBADF);
  EXPECT_EQ(platform::durable::DataSync(-1), platform::kEBADF);
  EXPECT_EQ(platform::durable::Rename("/user/a/f", "/user/a/g"), 0);
  EXPECT_EQ(platform::durable::Rename("/user/a/f", "/user/a/g"), platform::kENOENT);
  std::vector<Call> log = platform::durable::StopLog();
  platform::durable::SetStepHook(nullptr);

  std::vector<Call> expected = {
      {Step::kSyncFile, "/user/a/f", 0},
      {Step::kDataSync, "/user/a/f", 0},
      {Step::kClose, "/user/a/f", 0},
      {Step::kCreate, "/user/a/flag", 0},
      {Step::kSyncDir, "/user/a", 0},
      {Step::kUnlink, "/user/a/flag", 0},
      {Step::kUnlink, "/user/a/flag", platform::kENOENT},
      {Step::kSyncDir, "/user/a/f", platform::kENOTDIR},
      {Step::kSyncFile, "", platform::kEBADF},
      {Step::kDataSync, "", platform::kEBADF},
      {Step::kRename, "/user/a/f -> /user/a/g", 0},
      {Step::kRename, "/user/a/f -> /user/a/g", platform::kENOENT},
  };
  EXPECT_EQ(log, expected);
  ASSERT_EQ(g_hooked.size(), 2 * expected.size());
  EXPECT_EQ(g_hooked[2], "before datasync /user/a/f 0");
  EXPECT_EQ(g_hooked[6], "before create /user/a/flag 0");
  EXPECT_EQ(g_hooked[13], "after unlink /user/a/flag 2");
  EXPECT_EQ(g_hooked.back(), "after rename /user/a/f -> /user/a/g 2");
  EXPECT_TRUE(std::filesystem::exists(root.Path("/user/a/g")));

  // Nothing is recorded once the log is stopped; the file was made with the mode asked for.
  platform::durable::CreateEmpty("/user/a/other", 0600);
  EXPECT_TRUE(platform::durable::StopLog().empty());
  struct stat st;
  ASSERT_EQ(::stat(root.Path("/user/a/other").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DurableTest, PathStepsNeverGoThroughALink) {
  quvtest::TempRoot root;
  quvtest::PlantedTargets outside;
  outside.File("flag", "host flag");
  outside.File("f", "host file");
  std::string host_file = outside.File("victim", "host bytes");
  root.WriteFile("/user/b/f", "mine");
  // A link at a folder on the way: no step reaches through it.
  quvtest::PlantLink(root.Path("/user/a"), outside.dir());
  EXPECT_EQ(platform::durable::CreateEmpty("/user/a/new", 0600), platform::kENOTDIR);
  EXPECT_EQ(platform::durable::CreateEmpty("/user/a/flag", 0600), platform::kENOTDIR);
  EXPECT_EQ(platform::durable::Unlink("/user/a/flag"), platform::kENOTDIR);
  EXPECT_EQ(platform::durable::Rename("/user/a/f", "/user/b/g"), platform::kENOTDIR);
  EXPECT_EQ(platform::durable::Rename("/user/b/f", "/user/a/f"), platform::kENOTDIR);
  EXPECT_EQ(platform::durable::SyncDir("/user/a"), platform::kENOTDIR);
  // A link at the name: a flag created there replaces the link; one removed is the link.
  quvtest::PlantLink(root.Path("/user/b/flag"), host_file);
  EXPECT_EQ(platform::durable::CreateEmpty("/user/b/flag", 0600), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(root.Path("/user/b/flag").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  quvtest::PlantLink(root.Path("/user/b/flag"), host_file);
  EXPECT_EQ(platform::durable::Unlink("/user/b/flag"), 0);
  EXPECT_EQ(outside.Changes(), "");
  EXPECT_EQ(root.ReadFile("/user/b/f"), "mine");
}

}  // namespace
