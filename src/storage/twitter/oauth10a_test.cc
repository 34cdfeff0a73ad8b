// The OAuth 1.0a signer beside python3-oauthlib (tests/support/oauth_reference.py), a signature
// published for the Twitter API, the encoders, nonces, the clocks, failed allocations, and the
// byte buffer the encoders grow in.
#include "storage/twitter/oauth10a.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/quv_rtc.h"
#include "core/regmgr_format.h"
#include "platform/clock.h"
#include "platform/rtc.h"
#include "storage/storage_result.h"
#include "storage/twitter/lx_buf.h"
#include "tests/support/log_capture.h"
#include "tests/support/syscall_fault.h"
#include "tests/support/temp_root.h"
#include "tests/support/twitter_server.h"
#include "tools/regwriter.h"

namespace {

namespace as = AbstractStorage;
using Params = as::OAuth10A::Params;

// Runs FormEncode and flags a nonzero result as a test failure, so each case line can compare the
// encoded text directly.
std::string Form(const std::string& text) {
  std::string out;
  EXPECT_EQ(as::OAuth10A::FormEncode(text.c_str(), &out), 0);
  return out;
}
std::string Esc(const std::string& text) {
  std::string out;
  EXPECT_EQ(as::OAuth10A::EscEncode(text.c_str(), &out), 0);
  return out;
}

// Takes the value of oauth_signature out of a header and undoes its percent encoding. The 17
// skipped characters are `oauth_signature="` and the final 18th is the closing quote, so the
// signature must be the header's last parameter.
std::string Signature(const std::string& header) {
  size_t at = header.find("oauth_signature=\"");
  std::string escaped = header.substr(at + 17, header.size() - at - 18);
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%') {
      // Two hex digits after '%' give one byte, for example "%2B" gives '+' and "%3D" gives '='.
      out += char(strtol(escaped.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

class OAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::clock::SetScale(1e-9);  // the clocks stand still
    platform::hwclock::Reset();
    quvRtcClearNetworkOffsetCache();
    quvRegMgrModuleStart();  // no registry in the root: the network clock has no offset
  }
  void TearDown() override {
    as::lxBufSetHeapForTest(nullptr);
    platform::hwclock::Reset();
    platform::clock::Reset();
    quvRtcClearNetworkOffsetCache();
  }
  // A registry whose network offset is `offset` seconds.
  void NetworkOffset(int64_t offset) {
    quvtools::RegImage image;
    // The offset's own bytes, in this machine's byte order, become the registry entry's value.
    std::string bytes(reinterpret_cast<const char*>(&offset), sizeof offset);
    image.entries.push_back(quvtools::BinEntry(QUV_RTC_REG_NETWORK_OFFSET, bytes));
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    // The registry module is restarted to read the new image, and the cached offset is dropped so
    // the next read sees it.
    quvRegMgrModuleStart();
    quvRtcClearNetworkOffsetCache();
  }

  quvtest::TempRoot root_;
};

// Twitter's documentation signs this request with these credentials, nonce and timestamp; the
// signature is the published one, and oauthlib gives the same.
TEST_F(OAuthTest, PublishedSignature) {
  as::OAuth10A signer;
  // The request, credentials, nonce and timestamp must all match the documented ones for the
  // published signature to come out.
  ASSERT_EQ(signer.Init("xvz1evFS4wEEPTGEFPHBog", "kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw",
                        "379629081-TrCcUDmFiGpMDrEGElAFRpVFFO2IwXVlP3tqZFKd",
                        "LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE"),
            0);
  signer.SetAuthorizeParam("oauth_nonce", "kYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg");
  signer.SetAuthorizeParam("oauth_timestamp", "1318622958");
  Params params = {{"status", "Hello Ladies + Gentlemen, a signed OAuth request!"},
                   {"include_entities", "true"}};
  const char* url = "https://api.twitter.com/1.1/statuses/update.json";
  std::string signature, header;
  ASSERT_EQ(signer.GetSignature("POST", url, params, &signature), 0);
  EXPECT_EQ(signature, "hCtSmYh+iHYCEqBWrE7C7hYmtUk=");
  ASSERT_EQ(signer.GetAuthorizeHeader("POST", url, params, &header), 0);
  // The protocol parameters come in name order and the signature last; its '+' and '=' are percent
  // encoded as %2B and %3D.
  EXPECT_EQ(header,
            "OAuth oauth_consumer_key=\"xvz1evFS4wEEPTGEFPHBog\", "
            "oauth_nonce=\"kYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg\", "
            "oauth_signature_method=\"HMAC-SHA1\", oauth_timestamp=\"1318622958\", "
            "oauth_token=\"379629081-TrCcUDmFiGpMDrEGElAFRpVFFO2IwXVlP3tqZFKd\", "
            "oauth_version=\"1.0\", oauth_signature=\"hCtSmYh%2BiHYCEqBWrE7C7hYmtUk%3D\"");
}

// Headers for the requests the Twitter client makes, checked by oauthlib: its own signature over
// our parameters, its server-side verification, and the header its client builds.
TEST_F(OAuthTest, SignaturesEqualOauthlibs) {
  struct Case {
    const char* what;
    const char* consumerKey;
    const char* consumerSecret;
    const char* token;
    const char* tokenSecret;
    const char* url;
    const char* status;  // null: a picture request, whose status is not signed
  } cases[] = {
      {"text", "ck-made-up", "cs-made-up", "tk-made-up", "ts-made-up",
       "https://api.example.test/1.1/statuses/update.json",
       "a b ~-._ =+/&%? caf\xc3\xa9 \xe3\x81\x82"},
      {"picture", "ck-made-up", "cs-made-up", "tk-made-up", "ts-made-up",
       "https://api.example.test/1.1/statuses/update_with_media.json", nullptr},
      {"empty token", "ck-made-up", "cs&=made up", "", "", "https://localhost:8443/1.1/x.json",
       "text only"},
      {"empty consumer key", "", "cs-made-up", "tk-made-up", "ts/made+up",
       "https://api.example.test/1.1/statuses/update.json", "no key"},
      {"empty status", "ck", "cs", "tk", "ts", "https://api.example.test/1.1/statuses/update.json",
       ""},
      {"reserved bytes in every credential", "ck/+= k\xc3\xa9y", "cs&%", "tk\"&,", "ts~ \xc3\xbf",
       "https://api.example.test/1.1/statuses/update.json", "\"quoted\", comma"},
  };
  std::vector<quvtest::OAuthCase> requests;
  std::vector<std::string> headers;
  for (const Case& c : cases) {
    as::OAuth10A signer;
    ASSERT_EQ(signer.Init(c.consumerKey, c.consumerSecret, c.token, c.tokenSecret), 0);
    Params params;
    std::string body;
    if (c.status != nullptr) {
      params["status"] = c.status;
      // The body is form encoded just as the client sends it, so the reference library can check
      // the status it signs against the bytes on the wire.
      body = "status=" + Form(c.status);
    }
    std::string header;
    ASSERT_EQ(signer.GetAuthorizeHeader("POST", c.url, params, &header), 0);
    // oauth_token is in the header only when the token is not empty, and oauth_consumer_key only
    // when the key is not empty.
    EXPECT_EQ(header.find("oauth_token=") != std::string::npos, *c.token != 0) << c.what;
    EXPECT_EQ(header.find("oauth_consumer_key=") != std::string::npos, *c.consumerKey != 0);
    headers.push_back(header);
    quvtest::OAuthCase r;
    r.url = c.url;
    r.body = body;
    r.authorization = header;
    r.consumer_key = c.consumerKey;
    r.consumer_secret = c.consumerSecret;
    r.token = c.token;
    r.token_secret = c.tokenSecret;
    requests.push_back(r);
  }
  std::string error;
  // Every request goes to the reference library in one batch, and its verdicts come back in the
  // same order.
  std::vector<quvtest::OAuthVerdict> verdicts = quvtest::CheckWithOauthlib(requests, &error);
  // A count other than one verdict per case means the reference run failed; `error` then says why.
  ASSERT_EQ(verdicts.size(), std::size(cases)) << error;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    // The reference library's own signature over the same request must equal the one decoded from
    // our header.
    EXPECT_EQ(verdicts[i].signature, Signature(headers[i]));
    EXPECT_TRUE(verdicts[i].verified);
    if (*cases[i].consumerKey != 0) {
      // The reference client's header, with its parameters sorted, must equal ours; for the case
      // with an empty consumer key it reports "-" and builds no header.
      EXPECT_EQ(verdicts[i].client, quvtest::SortedHeaderParams(headers[i]));
    } else {
      EXPECT_EQ(verdicts[i].client, "-");
    }
  }
}

TEST_F(OAuthTest, Encoders) {
  struct Case {
    std::string in;
    const char* form;
    const char* esc;
  } cases[] = {
      {"a b", "a+b", "a%20b"},
      {"~-._", "~-._", "~-._"},
      {"\xff", "%FF", "%FF"},
      {"=+/", "%3D%2B%2F", "%3D%2B%2F"},
      {"AZaz09", "AZaz09", "AZaz09"},
      {"\x01\x7f\x80 !*'()", "%01%7F%80+%21%2A%27%28%29", "%01%7F%80%20%21%2A%27%28%29"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // The two encoders differ only for a space: '+' in form encoding and %20 in percent encoding.
    EXPECT_EQ(Form(c.in), c.form) << c.in;
    EXPECT_EQ(Esc(c.in), c.esc) << c.in;
  }
  // Past the first block: 1,000 bytes become 3,000 characters.
  std::string many(1000, '\xe3'), want;
  for (int i = 0; i < 1000; ++i) want += "%E3";
  EXPECT_EQ(Esc(many), want);
  // 600 spaces become 600 '+' characters, so the form encoder also grows its block for output of
  // the input's length.
  EXPECT_EQ(Form(std::string(600, ' ')), std::string(600, '+'));
  std::string out = "old";
  // A null text succeeds and replaces what `out` held with an empty string.
  EXPECT_EQ(as::OAuth10A::FormEncode(nullptr, &out), 0);
  EXPECT_EQ(out, "");
}

TEST_F(OAuthTest, HeaderShapeAndParameters) {
  as::OAuth10A signer;
  ASSERT_EQ(signer.Init("key", "secret", "token", "tsecret"), 0);
  std::vector<std::string> names;
  // The map iterates in byte order, so six names come out already sorted, as the header needs
  // them.
  for (const auto& [name, value] : signer.authorize_params()) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"oauth_consumer_key", "oauth_nonce", "oauth_signature_method",
                                      "oauth_timestamp", "oauth_token", "oauth_version"}));
  std::string header;
  ASSERT_EQ(signer.GetAuthorizeHeader("POST", "https://h/p", {{"status", "s"}}, &header), 0);
  // rfind with a start of 0 finds only a match at position 0, which makes this a prefix check.
  EXPECT_EQ(header.rfind("OAuth oauth_consumer_key=\"key\", oauth_nonce=\"", 0), 0u) << header;
  EXPECT_NE(header.find("\", oauth_token=\"token\", oauth_version=\"1.0\", oauth_signature=\""),
            std::string::npos);
  // Request parameters are signed but never written into the header.
  EXPECT_EQ(header.find("status"), std::string::npos) << "request parameters are not in it";
  EXPECT_EQ(header.find("realm"), std::string::npos);
  // The 28-character signature always ends with one "=", sent as %3D.
  EXPECT_EQ(header.substr(header.size() - 4), "%3D\"");
  std::string signature;
  ASSERT_EQ(signer.GetSignature("POST", "https://h/p", {{"status", "s"}}, &signature), 0);
  // SHA-1 gives 20 bytes: six full groups of 3 make 24 Base64 characters, and the 2 bytes left
  // make 3 more plus one '=' pad, 28 in all.
  EXPECT_EQ(signature.size(), 28u);
  EXPECT_EQ(Signature(header), signature);
  // The same header until the next reset; a new nonce after it.
  std::string again;
  ASSERT_EQ(signer.GetAuthorizeHeader("POST", "https://h/p", {{"status", "s"}}, &again), 0);
  // Timestamp and nonce stay fixed until the next reset, so a second header for the same request
  // is identical.
  EXPECT_EQ(again, header);
  std::string nonce = signer.authorize_params().at("oauth_nonce");
  ASSERT_EQ(signer.ResetAuthorizeParams(), 0);
  EXPECT_NE(signer.authorize_params().at("oauth_nonce"), nonce);

  // Init again without token and key: both parameters go.
  ASSERT_EQ(signer.Init("", "secret", nullptr, ""), 0);
  EXPECT_EQ(signer.authorize_params().count("oauth_token"), 0u);
  EXPECT_EQ(signer.authorize_params().count("oauth_consumer_key"), 0u);
  // Six protocol parameters, less oauth_token and oauth_consumer_key, leave four.
  EXPECT_EQ(signer.authorize_params().size(), 4u);
}

TEST_F(OAuthTest, NoncesAreRandomWithinOneSecond) {
  std::set<std::string> seen;
  std::set<size_t> lengths;
  // A thousand draws while the clocks stand still, so any nonce built from the time would repeat.
  for (int i = 0; i < 1000; ++i) {
    std::string nonce = as::OAuth10A::GetNonce();
    ASSERT_GE(nonce.size(), 15u);
    ASSERT_LE(nonce.size(), 30u);
    ASSERT_EQ(nonce.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789_"),
              std::string::npos)
        << nonce;
    seen.insert(nonce);
    lengths.insert(nonce.size());
  }
  EXPECT_EQ(seen.size(), 1000u) << "the clock stood still";
  // Sixteen lengths from 15 to 30 inclusive; in 1,000 draws every one of them is expected to
  // occur.
  EXPECT_EQ(lengths.size(), 16u) << "every length from 15 to 30";
}

// Without the kernel's random source there is no nonce, and no header without one. The source is
// made to fail by a system-call filter, so this runs in a child.
void NoRandomSourceChild() {
  // The filter makes getrandom fail with EIO in this process only; each distinct exit code tells
  // the parent which check failed.
  if (!quvtest::FailSyscallFrom(SYS_getrandom, 0, EIO)) _exit(2);
  if (!as::OAuth10A::GetNonce().empty()) _exit(3);
  as::OAuth10A signer;
  // Init returns the result of its reset, so a failed nonce shows up here.
  if (signer.Init("key", "secret", "token", "tsecret") != as::kStorageErrNoMemory) _exit(4);
  if (signer.authorize_params().count("oauth_nonce") != 0) _exit(5);
  std::string header = "old";
  if (signer.GetAuthorizeHeader("POST", "https://h/p", {}, &header) != as::kStorageErrNoMemory) {
    _exit(6);
  }
  // A failed header also clears what the output held before.
  if (!header.empty()) _exit(7);
  _exit(0);
}

TEST_F(OAuthTest, NoNonceWithoutTheRandomSource) {
  // Without seccomp filters the source cannot be made to fail, so the test is skipped.
  if (!quvtest::CanFailSyscalls()) GTEST_SKIP() << "seccomp filters are not available";
  // The fast style forks the child directly, and the filter stays inside that child.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(NoRandomSourceChild(), testing::ExitedWithCode(0), "");
}

TEST_F(OAuthTest, TimestampFromTheNetworkClockOrTheLocalOne) {
  platform::hwclock::SetUs(1372636800500000);  // 2013-07-01 00:00:00.5 UTC
  // The local clock stands at 1,000,000,000,000,000 microseconds, which is 1,000,000,000 seconds.
  platform::clock::SetRealtimeUs(1000000000000000);
  NetworkOffset(3600);
  quvtest::LogCapture log;
  // The hardware clock's 1,372,636,800.5 seconds plus the registry's 3,600 give 1,372,640,400; the
  // half second is dropped.
  EXPECT_EQ(as::OAuth10A::GetTimestamp(), "1372640400");
  // When the network clock has a time, nothing is logged.
  EXPECT_EQ(log.Text(), "");

  // No offset in the registry: this processor's own clock, with the warning and the code.
  quvRegMgrModuleStart();
  // An empty settings file with the registry restarted on top of it and the offset cache cleared
  // leaves the network clock without an offset.
  root_.WriteFile("/user/settings/system.yol", "");
  quvRegMgrModuleStart();
  quvRtcClearNetworkOffsetCache();
  QuvRtcTick tick = 0;
  // The code the network clock answers is the one the warning line must print.
  int32_t code = quvRtcGetCurrentNetworkTick(&tick);
  ASSERT_NE(code, 0);
  log.Clear();
  as::OAuth10A signer;
  ASSERT_EQ(signer.Init("k", "s", "t", "u"), 0);
  // With no network time the timestamp falls back to the local clock's 1,000,000,000 seconds.
  EXPECT_EQ(signer.authorize_params().at("oauth_timestamp"), "1000000000");
  char line[96];
  snprintf(line, sizeof line, "[TWITTER]quvRtcGetCurrentNetworkTick WARING use user time (%#x)\n",
           unsigned(code));
  // The expected line prints the network clock's code with %#x, exactly as the signer logs it.
  EXPECT_TRUE(log.Contains(line)) << log.Text();
  std::string header;
  ASSERT_EQ(signer.GetAuthorizeHeader("POST", "https://h/p", {}, &header), 0);
  EXPECT_NE(header.find("oauth_timestamp=\"1000000000\""), std::string::npos);
  // The consumer secret "s" must never reach the log in quotes.
  EXPECT_EQ(log.Text().find("\"s\""), std::string::npos);
}

// A heap that refuses every block after the first `allowed`.
int g_allowed = 0;
void* Allocate(size_t n) {
  // The post-decrement lets exactly `g_allowed` calls through; later calls, and any call once the
  // count has gone below zero, get null.
  return g_allowed-- > 0 ? malloc(n) : nullptr;
}
void* Reallocate(void* p, size_t n) {
  return g_allowed-- > 0 ? realloc(p, n) : nullptr;
}
const as::lxBufHeap kFailingHeap = {Allocate, Reallocate, free};

TEST_F(OAuthTest, FailedEncoderGivesNoHeader) {
  as::OAuth10A signer;
  ASSERT_EQ(signer.Init("key", "secret", "token", "tsecret"), 0);
  // The encoders' byte buffers now take their blocks from the failing heap until TearDown restores
  // the default.
  as::lxBufSetHeapForTest(&kFailingHeap);
  std::string out = "old";
  g_allowed = 0;
  // With no block allowed, the encoder fails at once and leaves `out` empty.
  EXPECT_EQ(as::OAuth10A::EscEncode("a", &out), as::kStorageErrNoMemory);
  EXPECT_EQ(out, "");
  g_allowed = 1;  // the first block, not its growth
  // 300 bytes need more room than the first block gives, so the growth is refused.
  EXPECT_EQ(as::OAuth10A::FormEncode(std::string(300, 'a').c_str(), &out), as::kStorageErrNoMemory);
  // Every allocation count short of what a whole header needs fails it, and leaves it empty.
  int needed = 0;
  // Raises the allowed count one step at a time until a whole header succeeds; every smaller count
  // must fail with kStorageErrNoMemory and an empty header.
  for (;; ++needed) {
    g_allowed = needed;
    std::string header = "old";
    int r = signer.GetAuthorizeHeader("POST", "https://h/p", {{"status", "s"}}, &header);
    if (r == 0) break;
    ASSERT_EQ(r, as::kStorageErrNoMemory);
    ASSERT_EQ(header, "");
    std::string signature = "old";
    g_allowed = needed;
    r = signer.GetSignature("POST", "https://h/p", {{"status", "s"}}, &signature);
    // A signature can need fewer blocks than a header and so may succeed at a count where the
    // header failed; it is checked only when it fails.
    if (r != 0) {
      EXPECT_EQ(signature, "");
    }
  }
  // A whole header takes more than ten allocations.
  EXPECT_GT(needed, 10);
}

// ---------------------------------------------------------------------------------------------
// The byte buffer

std::string Bytes(const as::lxBuf& b) {
  // An empty buffer may have a null data pointer, so a string is built from it only when there are
  // bytes.
  return b.empty() ? std::string() : std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST_F(OAuthTest, ByteBufferEdges) {
  as::lxBuf b;
  // Appending zero bytes succeeds and allocates nothing.
  EXPECT_EQ(b.append("", 0u), 1);
  EXPECT_EQ(b.data(), nullptr) << "zero bytes to an empty buffer leave it empty";
  ASSERT_EQ(b.assign("hello", 5u), 1);
  unsigned char* block = b.data();
  EXPECT_EQ(b.grow(3), 1);
  EXPECT_EQ(b.grow(5), 1);
  EXPECT_EQ(b.data(), block) << "not above the length: nothing";
  // Growing past the length extends it to 8 and keeps the first five bytes.
  ASSERT_EQ(b.grow(8), 1);
  EXPECT_EQ(b.size(), 8u);
  EXPECT_EQ(Bytes(b).substr(0, 5), "hello");
  ASSERT_EQ(b.resize(4), 1);
  EXPECT_EQ(Bytes(b), "hell");
  // Ranges of the buffer itself.
  ASSERT_EQ(b.append(b.data() + 1, b.data() + 3), 1);
  EXPECT_EQ(Bytes(b), "hellel");
  // Bytes 2 to 4 of "hellel" are "lle", taken from the buffer's own block.
  ASSERT_EQ(b.assign(b.data() + 2, 3u), 1);
  EXPECT_EQ(Bytes(b), "lle");
  as::lxBuf copy(b), other;
  EXPECT_EQ(Bytes(copy), "lle");
  // A copy gets its own block rather than sharing the source's.
  EXPECT_NE(copy.data(), b.data());
  other = copy;
  EXPECT_EQ(Bytes(other), "lle");
  ASSERT_EQ(other.assign(other), 1);
  EXPECT_EQ(Bytes(other), "lle");
  // Both buffers held "lle", so after the swap each still does.
  other.swap(b);
  EXPECT_EQ(Bytes(other), "lle");
  // An empty range empties the buffer and frees its block.
  ASSERT_EQ(b.assign(b.data(), b.data()), 1);
  EXPECT_EQ(b.data(), nullptr);
  ASSERT_EQ(other.resize(0), 1);
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(other.data(), nullptr);

  // Out of memory: 0, contents kept.
  as::lxBufSetHeapForTest(&kFailingHeap);
  g_allowed = 0;
  EXPECT_EQ(copy.append("x", 1u), 0);
  EXPECT_EQ(copy.assign("xyz", 3u), 0);
  EXPECT_EQ(copy.grow(100), 0);
  EXPECT_EQ(copy.resize(100), 0);
  EXPECT_EQ(Bytes(copy), "lle");
  // Copying while the heap refuses gives an empty buffer instead of an error.
  as::lxBuf failed(copy);
  EXPECT_TRUE(failed.empty());
  as::lxBufSetHeapForTest(nullptr);

  // Detached: the block is the caller's.
  unsigned char* owned = copy.data();
  // detach gives up the block without freeing it, so the test frees it itself.
  copy.detach();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(memcmp(owned, "lle", 3), 0);
  free(owned);
}

}  // namespace
