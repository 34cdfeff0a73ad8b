// What a blocking call of the public interface answers when its command does not end well: an
// abort from another thread at any moment (the command still queued behind another, running, or
// about to start) ends it with "cancelled"; a token update whose user information names another
// account, or that the service refuses, fails and leaves the caller's buffers as they were.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qon/manager/hul_test_fixture.h"
#include "tests/support/clock_drive.h"

namespace {

using namespace quvtest::workers;
using namespace QuvQonManager;

constexpr int32_t kCancelled = QUV_QON_MANAGER_ERROR_CANCELLED;

class HulBlockingTest : public HulCallsTest {};

// The command waits behind another of the same user when the abort comes, so it never runs: the
// call answers "cancelled" (not what reading the result it never made gave: "invalid argument"),
// writes nothing, and sends nothing; and so does the running one, whose exchange the abort ends.
// For each kind of completion.
TEST_F(HulBlockingTest, AnAbortedCallAnswersCancelledWhetherItsCommandRanOrNot) {
  // Each call fills its output with 'z' when it writes it at all.
  struct Queued {
    const char* name;
    std::function<int32_t(int32_t req, char* output)> call;
  } cases[] = {{"member type",
                [&](int32_t req, char* output) {
                  return quvQonManagerHulGetGildMemberType(
                      req, kUser, reinterpret_cast<QuvQonGildMemberType*>(output));
                }},
               {"authorization code",
                [&](int32_t req, char* output) {
                  return quvQonManagerHulGetAuthorizationCode(
                      req, &online_, &client_, "https://app.example/cb", "openid",
                      reinterpret_cast<QuvQonAuthorizationCode*>(output));
                }},
               {"sign-in check",
                [&](int32_t req, char*) { return quvQonManagerHulCheckSignin(req, &online_); }},
               {"credentials",
                [&](int32_t req, char*) {
                  return quvQonManagerHulValidateCredential(req, kUser, &login_, &password_);
                }},
               {"language", [&](int32_t req, char* output) {
                  return quvQonManagerHulGetAccountLanguage(req, &online_, output);
                }}};
  for (const Queued& c : cases) {
    SCOPED_TRACE(c.name);
    SignedIn(true, 5);  // the cached access token counts as expired: both commands go out
    AllRoutes(200, TokenBody(), R"(, "stall": 10)");
    size_t stalls = Stalls();
    size_t sentBefore = Requests().size();
    int32_t first = Request();
    int32_t second = Request();
    std::atomic<bool> firstDone{false}, secondDone{false};
    int32_t firstRc = 0, secondRc = 0;
    char output[sizeof(QuvQonAuthorizationCode)];
    std::memset(output, 'z', sizeof output);
    std::thread running([&] {
      QuvQonAccessToken access = {};
      QuvQonIdToken idToken = {};
      firstRc = quvQonManagerHulGetHulToken(first, &online_, &access, &idToken);
      firstDone = true;
    });
    ASSERT_TRUE(WaitForStall(stalls, firstDone));
    std::thread queued([&] {
      secondRc = c.call(second, output);
      secondDone = true;
    });
    // Both listed: the second one waits for the user's worker.
    while (CommandCount() < 2 && !secondDone) std::this_thread::yield();
    EXPECT_EQ(CommandCount(), 2);
    EXPECT_EQ(quvQonManagerHulAbortRequest(second), 0);
    EXPECT_TRUE(quvtest::WaitForDone(secondDone));
    queued.join();
    EXPECT_EQ(secondRc, kCancelled);
    EXPECT_EQ(std::string(output, sizeof output), std::string(sizeof output, 'z'))
        << "written on a failure";
    EXPECT_FALSE(firstDone) << "the running command goes on";
    EXPECT_EQ(quvQonManagerHulAbortRequest(first), 0);
    EXPECT_TRUE(quvtest::WaitForDone(firstDone));
    running.join();
    EXPECT_EQ(firstRc, kCancelled);
    EXPECT_EQ(Requests().size(), sentBefore + 2) << "the queued command sent nothing";
    for (int32_t req : {first, second}) EXPECT_EQ(quvQonManagerHulDeleteRequest(req), 0);
  }
}

// Blocking calls one after another, each on a request of its own, while another thread aborts the
// request in use at random moments: every call answers its result or "cancelled", never anything
// else, and writes its output only with its result. With the cached access token, and with one
// that must be refreshed first (an abort then may end the refresh).
TEST_F(HulBlockingTest, AbortsAtRandomMomentsEndEveryCallWithItsAnswerOrCancelled) {
  AddToRoute(kMemberTypePath, R"("delay": 3)");
  constexpr int kCalls = 40;
  std::mt19937 random(78);
  for (int64_t accessMinutes : {60, 5}) {
    SCOPED_TRACE(accessMinutes == 60 ? "cached access token" : "refreshed access token");
    SignedIn(true, accessMinutes);
    std::atomic<int32_t> current{0};
    std::atomic<int> calls{0};  // request ids come back once deleted: the calls are counted
    std::atomic<bool> done{false};
    // Each call is aborted once, at a random moment from its start on (a jitter for the
    // interleaving only: any moment must give one of the two answers).
    std::thread aborter([&] {
      // About as long as the call takes: four exchanges for a refresh, one without.
      std::uniform_int_distribution<int> micros(0, accessMinutes == 60 ? 40000 : 160000);
      int last = 0;
      while (!done) {
        int call = calls.load();
        int32_t req = current.load();
        if (req <= 0 || call == last) {
          std::this_thread::yield();
          continue;
        }
        last = call;
        std::this_thread::sleep_for(std::chrono::microseconds(micros(random)));
        quvQonManagerHulAbortRequest(req);
      }
    });
    std::vector<int32_t> results;
    int answered = 0;
    for (int i = 0; i < kCalls; ++i) {
      int32_t req = Request();
      current = req;
      ++calls;
      QuvQonGildMemberType member = 77;
      int32_t rc = quvQonManagerHulGetGildMemberType(req, kUser, &member);
      current = 0;
      results.push_back(rc);
      if (rc == 0) {
        ++answered;
        EXPECT_EQ(member, 2) << "trial";
      } else {
        EXPECT_EQ(member, 77) << "written on a failure";
      }
      EXPECT_EQ(quvQonManagerHulDeleteRequest(req), 0);
    }
    done = true;
    aborter.join();
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_TRUE(results[i] == 0 || results[i] == kCancelled)
          << "call " << i << ": 0x" << std::hex << uint32_t(results[i]);
    }
    RecordProperty(accessMinutes == 60 ? "answered" : "answered after a refresh", answered);
  }
}

// A token update whose user information names another account: the cache refuses the records,
// and so does the call; the caller's buffers keep what they held. So do updates that fail.
TEST_F(HulBlockingTest, ATokenUpdateThatFailsWritesNothing) {
  struct Case {
    const char* name;
    int tokenStatus;
    std::string tokenBody;
    const char* accountId;  // of the user information
    int32_t expected;
  } cases[] = {
      {"another account", 200, TokenBody(), "987654321098",
       QUV_QON_MANAGER_ERROR_ACCOUNT_ID_DIFFERS},
      {"incomplete token answer", 200, R"({\"token_type\":\"Bearer\"})", "123456789012",
       kQuvQonAuthErrorBadAnswer},
      {"refused grant", 400, R"({\"error\":\"invalid_grant\"})", "123456789012",
       int32_t(0x80552A09)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedIn(true);
    AllRoutes(c.tokenStatus, c.tokenBody);
    // The account id stands only in the user information.
    EditRoutes([&](std::string& routes) {
      size_t at = routes.find("123456789012");
      ASSERT_NE(at, std::string::npos);
      routes.replace(at, 12, c.accountId);
    });
    QuvQonAccessToken access;
    QuvQonIdToken idToken;
    std::memset(&access, 'a', sizeof access);
    std::memset(&idToken, 'i', sizeof idToken);
    const QuvQonAccessToken accessBefore = access;
    const QuvQonIdToken idBefore = idToken;
    int32_t req = Request();
    EXPECT_EQ(quvQonManagerHulUpdateHulToken(req, &online_, &access, &idToken), c.expected);
    EXPECT_EQ(std::memcmp(&access, &accessBefore, sizeof access), 0) << "access token written";
    EXPECT_EQ(std::memcmp(&idToken, &idBefore, sizeof idToken), 0) << "id token written";
    EXPECT_EQ(quvQonManagerHulDeleteRequest(req), 0);
    // The cache still holds the user's own tokens.
    EXPECT_EQ(quvQonManagerHulGetHulTokenNB(&online_, &access, &idToken), 0);
    EXPECT_STREQ(access.token, kCachedAccess);
    explicit_bzero(&access, sizeof access);
    explicit_bzero(&idToken, sizeof idToken);
  }
}

}  // namespace
