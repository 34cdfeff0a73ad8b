// The social-network token source of the upload tests: while a TokenDouble lives,
// obr::ObrQonUtil::getFbToken and getTwToken answer with test credentials instead of the
// daemon's 0x80990008. The Twitter record takes the application key and secret from the settings
// "twitter_app_key" and "twitter_app_secret" (ObrQonUtil::getTwApplicationKey), as a real source
// would, and the user's token and secret below. One double at a time.
//
//   quvtest::TokenDouble tokens;
//   ... run an upload act ...
//   EXPECT_EQ(tokens.FbCalls(), 1);
#pragma once

#include <cstdint>

namespace quvtest {

class TokenDouble {
 public:
  static constexpr char kFbToken[] = "fb-double-token-4c9e1a07";
  static constexpr char kTwToken[] = "tw-double-token-77b2d3c1";
  static constexpr char kTwTokenSecret[] = "tw-double-secret-e05d9f42";

  TokenDouble();
  ~TokenDouble();
  TokenDouble(const TokenDouble&) = delete;
  TokenDouble& operator=(const TokenDouble&) = delete;

  // What the next calls answer (0: the credentials); a failure changes nothing.
  void SetAnswer(int32_t answer);
  int FbCalls() const;
  int TwCalls() const;
  // The user id of the last call; whether it came with a cancel object.
  int32_t LastUser() const;
  bool LastHadCancel() const;
};

}  // namespace quvtest
