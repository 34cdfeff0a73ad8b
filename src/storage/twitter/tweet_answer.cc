#include "storage/twitter/tweet_answer.h"

#include "json/json.h"
#include "storage/facebook/graph_answer.h"
#include "storage/storage_result.h"

namespace AbstractStorage {

namespace {

bool IsTweetId(const string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

int ReadTweetAnswer(const string& body, TweetAnswer* out) {
  quv::Json::Value answer;
  int r = graph::Parse(body, answer);
  if (r != 0) return r;
  out->id = graph::Text(answer, "id_str");
  // The id becomes part of the path: without a valid one there is nothing to point at.
  if (!IsTweetId(out->id)) return kStorageErrRequest;
  out->createdAt = graph::Text(answer, "created_at");
  const quv::Json::Value& media = answer["entities"]["media"];
  out->mediaUrl.clear();
  if (media.getType() == quv::Json::kArray && media.count() > 0) {
    out->mediaUrl = graph::Text(media[0], "media_url");
  }
  return 0;
}

}  // namespace AbstractStorage
