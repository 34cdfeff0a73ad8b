// A scripted Twitter API server over TLS for the Twitter back end's tests: the Graph server's
// scripts (JSON answers, a cut body, a reset after a marker, requests recorded and parsed, a
// test certificate for "localhost" on a free 127.0.0.1 port) with the answers of a posted tweet,
// and the reading of a request's OAuth parameters.
//
//   quvtest::TwitterServer api;
//   api.AnswerTweet("240558470661799936", "Tue Aug 28 21:16:23 +0000 2012");
//   ASSERT_TRUE(api.Start()) << api.error();
//   ... settings: storage_twitter_api_host = api.host() ...
//   std::map<std::string, std::string> oauth = quvtest::OAuthParams(api.Request(0));
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/graph_server.h"

namespace quvtest {

class TwitterServer : public GraphServer {
 public:
  // 200 with the JSON of a posted tweet: "id_str", "created_at", and with a media URL the
  // "entities" object with one "media" element.
  void AnswerTweet(const std::string& id, const std::string& createdAt,
                   const std::string& mediaUrl = "");
};

// The parameters of a request's "Authorization: OAuth ..." header, values percent-decoded;
// empty when the header is missing or not of that form.
std::map<std::string, std::string> OAuthParams(const GraphRequest& request);

// One signed request for python3-oauthlib (tests/support/oauth_reference.py).
struct OAuthCase {
  std::string method = "POST";
  std::string url;
  std::string body;  // the form body as sent; "" when the request has no form parameters
  std::string authorization;
  std::string consumer_key, consumer_secret, token, token_secret;
};
struct OAuthVerdict {
  std::string signature;  // oauthlib's, over the header's parameters and the body
  bool verified = false;  // oauthlib's server side accepts the header's signature
  // The parameters of the header oauthlib's client builds with the same nonce and timestamp:
  // sorted "name=value" (values percent-encoded) joined by "&"; "-" for an empty consumer key.
  std::string client;
};
// One verdict per case, in order; fewer when the script failed (`error` says why).
std::vector<OAuthVerdict> CheckWithOauthlib(const std::vector<OAuthCase>& cases,
                                            std::string* error);
// The parameters of an Authorization header as CheckWithOauthlib's `client` writes them.
std::string SortedHeaderParams(const std::string& header);

}  // namespace quvtest
