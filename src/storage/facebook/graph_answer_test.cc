// Reading Graph answers: which ids may become URL paths, and what a listing answer yields.
#include "storage/facebook/graph_answer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "storage/facebook/facebook_api.h"
#include "storage/facebook/facebook_test_support.h"
#include "storage/storage_result.h"

namespace {

namespace as = AbstractStorage;
using fbtest::S;

// Cases cover plain ids and each of the four fixed edges, then refusals: empty text, slashes at
// either end, an edge with extra characters or an extra segment, and characters such as '.', '-',
// '%', space, ':' and '?' that could change a URL.
TEST(GraphAnswer, ObjectPaths) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"me", true},
      {"123_456", true},
      {"Ab9", true},
      {"me/albums", true},
      {"55/photos", true},
      {"me/videos", true},
      {"me/videos/uploaded", true},
      {"", false},
      {"me/", false},
      {"/me", false},
      {"me/albumsx", false},
      {"me/videos/", false},
      {"me/friends", false},
      {"a.b", false},
      {"a-b", false},
      {"a%2F", false},
      {"a b", false},
      {"facebook:", false},
      {"me/photos/photos", false},
      {"me?x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(as::graph::IsObjectPath(S(c.path)), c.ok) << c.path;
}

// Parse needs the JSON library initialized with an allocator; this fixture gives it malloc and
// terminates the library after each test.
class GraphAnswerJson : public ::testing::Test {
 protected:
  void SetUp() override {
    quv::Json::InitParameter p;
    p.allocator = &alloc_;
    ASSERT_EQ(init_.initialize(&p), 0);
  }
  void TearDown() override { init_.terminate(); }
  fbtest::MallocJson alloc_;
  quv::Json::Initializer init_;
};

TEST_F(GraphAnswerJson, ListingsAndNewIds) {
  quv::Json::Value v;
  ASSERT_EQ(as::graph::Parse(S(R"({"data":[{"id":"1"},{"id":""},{"id":2},{},"x",
      {"id":"a/b"},{"id":"3"}]})"),
                             v),
            0);
  std::vector<as::FacebookFolderEntry> entries;
  // Of the seven elements only "1" and "3" are kept: "" is empty, 2 is a number, {} has no id, "x"
  // is not an object, and "a/b" holds a slash.
  as::graph::AppendListing(v, as::kItemContent, &entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(fbtest::Str(entries[0].id), "1");
  EXPECT_EQ(fbtest::Str(entries[1].id), "3");
  as::string id;
  struct Case {
    const char* body;
    bool ok;
  } answers[] = {{R"({"id":"77"})", true},
                 {R"({"id":77})", false},
                 {R"({"id":"7 7"})", false},
                 {R"(["77"])", false},
                 {R"({"id":null})", false}};
  // A new id must be a string member "id" of id characters; a number, a space inside the id, a
  // top-level array and null each give false.
  for (const auto& a : answers) {
    quv::Json::Value answer;
    ASSERT_EQ(as::graph::Parse(S(a.body), answer), 0);
    EXPECT_EQ(as::graph::NewObjectId(answer, &id), a.ok) << a.body;
  }
  // A body cut off inside the array makes Parse return a nonzero code.
  EXPECT_NE(as::graph::Parse(S("{\"data\":["), v), 0);
}

TEST(GraphUploadHead, PinnedBytes) {
  // The photo of a.jpg with no description: 200 bytes, then 1,000 file bytes and the 12-byte tail.
  as::string head = as::FacebookAPI::UploadHead(false, S("image/jpeg"), S("a.jpg"), S(""));
  EXPECT_EQ(head.size(), 200u);
  int32_t total = 0;
  EXPECT_EQ(as::FacebookAPI::CheckUpload(false, S("image/jpeg"), S("a.jpg"), 1000, S(""), &total),
            0);
  EXPECT_EQ(total, 1212);
  // A video head with the description "Hi" is 205 bytes, five more than the photo head above.
  EXPECT_EQ(as::FacebookAPI::UploadHead(true, S("video/mp4"), S("v.mp4"), S("Hi")).size(), 205u);
  // The largest photo that fits is 0x7FFFFFFF - 212 bytes: with 200 head bytes and 12 tail bytes
  // the total is exactly 0x7FFFFFFF.
  EXPECT_EQ(as::FacebookAPI::CheckUpload(false, S("image/jpeg"), S("a.jpg"), 0x7FFFFFFF - 212,
                                         S(""), &total),
            0);
  EXPECT_EQ(total, 0x7FFFFFFF);
  // One byte more would pass the int32_t limit, so CheckUpload refuses the size.
  EXPECT_EQ(as::FacebookAPI::CheckUpload(false, S("image/jpeg"), S("a.jpg"), 0x7FFFFFFF - 211,
                                         S(""), &total),
            as::kStorageErrBadArgument);
}

}  // namespace
