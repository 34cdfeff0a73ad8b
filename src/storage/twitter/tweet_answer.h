// Reading the answer to a posted tweet: the new tweet's id, which becomes the last component of
// the content's path, its creation time and the URL of its first picture.
#pragma once

#include "storage/abs_alloc.h"

namespace AbstractStorage {

struct TweetAnswer {
  string id;         // "id_str": decimal digits only
  string createdAt;  // "created_at"; empty when absent
  string mediaUrl;   // "media_url" of the first element of "entities"/"media"; empty when none
};

// 0 with the answer read; the JSON parser's code for a body that is not JSON, kStorageErrRequest
// for an answer without a valid id.
int ReadTweetAnswer(const string& body, TweetAnswer* out);

}  // namespace AbstractStorage
