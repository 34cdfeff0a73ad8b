// What a Facebook upload leaves in memory. The access token travels in the query of every Graph
// request, and each request has an HTTP context of its own: once the upload is done, none of
// those contexts may hold the token in any block, freed or not, when its memory goes back to the
// process heap, and that memory goes back wiped. The heap is built here in its own mode, so that
// every block of a context lies inside the context's one block.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/memory_probe.h"
#include "storage/facebook/facebook.h"
#include "storage/facebook/facebook_test_support.h"

namespace {

using fbtest::kToken;
using fbtest::S;
namespace as = AbstractStorage;
namespace mrw = quvMetadataReaderWriter;

class FacebookSecretsTest : public fbtest::FacebookTest {};

TEST_F(FacebookSecretsTest, NoTokenOutlivesTheUpload) {
  StartServers();
  api_.Answer(200, R"({"id":"123"})");
  {
    // The User-Agent value is a field the library frees without wiping.
    httptest::MemoryProbe probe({kToken}, "(Zentrova 4)");
    auto folder = std::shared_ptr<as::Folder>(new as::FacebookFolder(S("facebook:/me/55/"), true));
    std::shared_ptr<as::Content> content;
    ASSERT_EQ(folder->NewContent(S("x"), &content), 0);
    mrw::Metadata md;
    fbtest::Fill(&md, {{"access_token", kToken},
                       {"content_type", "image/jpeg"},
                       {"filename", "a.jpg"},
                       {"filesize", 3LL},
                       {"description", "d"}});
    ASSERT_EQ(content->SetMetadata(&md), 0);
    ASSERT_EQ(content->Open(0x201, 0644), 0);
    int written = 0;
    ASSERT_EQ(content->Write("abc", 3, &written), 0);
    ASSERT_EQ(content->Close(), 0);
    EXPECT_EQ(fbtest::Str(content->GetPathName()), "facebook:/me/55/123");
    EXPECT_GE(probe.Ends(), 1);
    EXPECT_EQ(probe.EndsWithMarker(), probe.Ends()) << "the blocks searched are the heaps'";
    EXPECT_EQ(probe.Found(), std::vector<std::string>{}) << "contexts that kept the token";
    EXPECT_TRUE(probe.ZeroAfterWipe());
  }
  ASSERT_TRUE(api_.WaitDone(1));
  EXPECT_EQ(api_.Request(0).query, TokenQuery()) << "the token was sent";
}

}  // namespace
