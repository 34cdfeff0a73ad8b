// One tweet: Open sends the status (or the picture request's head), Write the picture's pieces,
// Close finishes the request and takes the new tweet's id from the answer.
#include <new>
#include <vector>

#include "platform/errno.h"
#include "platform/log.h"
#include "storage/facebook/wipe.h"
#include "storage/storage_manager.h"
#include "storage/storage_result.h"
#include "storage/twitter/tweet_answer.h"
#include "storage/twitter/twitter.h"
#include "storage/twitter/twitter_api.h"

namespace AbstractStorage {

namespace {

// The only way in: write only, create (an upload).
constexpr int kOpenFlags = platform::kOpenWriteOnly | platform::kOpenCreate;
// The credentials are wiped when replaced and when the content goes.
constexpr const char* kSecrets[] = {"oauth10_consumer_key", "oauth10_consumer_secret",
                                    "oauth10_token", "oauth10_token_secret", nullptr};

}  // namespace

// The TwitterAPI lives in a block from the storage manager's allocator and is built in place. When
// that allocation fails, m_client stays null, and Open, Write and Close each answer
// kStorageErrNoMemory instead of touching it.
TwitterContent::TwitterContent(const string& path)
    : Content(path), m_metadata(kSecrets), m_client(nullptr) {
  void* block = StorageManager::GetInstance()->Malloc(sizeof(TwitterAPI));
  if (block != nullptr) m_client = new (block) TwitterAPI();
}

// Mirrors the constructor: the client's destructor runs first, which ends any request still held,
// and only then does its block go back to the allocator it came from.
TwitterContent::~TwitterContent() {
  if (m_client != nullptr) {
    m_client->~TwitterAPI();
    StorageManager::GetInstance()->Free(m_client);
  }
}

int TwitterContent::writeExternal(std::shared_ptr<Content>) {
  return kStorageErrNotImplemented;
}

int TwitterContent::readExternal(std::shared_ptr<Content>) {
  return kStorageErrNotImplemented;
}

// Only keys present in md are refreshed. The MIME list is rebuilt only when content_type is among
// them, so a later SetMetadata without that key keeps the earlier list.
int TwitterContent::SetMetadata(Metadata* md) {
  std::vector<string> keys;
  m_metadata.Fill(md, &keys);
  for (const string& key : keys) {
    if (key == "content_type") m_metadata.MimeTypes(&m_mimeTypes);
  }
  return 0;
}

int TwitterContent::GetStat(Stat*) const {
  return kStorageErrNotImplemented;
}

int TwitterContent::Rename(const string&) {
  return kStorageErrNotImplemented;
}

int TwitterContent::Open(int flags, unsigned short) {
  // Only the exact kOpenFlags pair is accepted; read flags, or create alone, are refused.
  if (flags != kOpenFlags) return kStorageErrBadArgument;
  if (m_done) return kStorageErrAlready;
  if (m_client == nullptr) return kStorageErrNoMemory;
  string description = m_metadata.Text("description");
  string filename = m_metadata.Text("filename");
  int64_t filesize = m_metadata.Integer("filesize");
  // A size outside 32 bits would post a different picture, or none, under the caller's name.
  int r = TwitterAPI::CheckMedia(description, filename, filesize);
  if (r != 0) return r;
  string credentials[4];
  for (int i = 0; i < 4; ++i) credentials[i] = m_metadata.Text(kSecrets[i]);
  m_client->SetAuthParam(credentials[0], credentials[1], credentials[2], credentials[3]);
  // The local copies are wiped as soon as the signer holds its own, so no credential text stays in
  // the blocks these strings free.
  for (string& c : credentials) Wipe(c);
  // CheckMedia has already bounded filesize to 0..2^31-1, so the narrowing cast keeps its value.
  r = m_client->Start(description, filename, m_metadata.Text("content_type"), int32_t(filesize));
  if (r != 0) {
    // The exact text of this message, tag included, is matched by the tests.
    platform::Printf("***** %s:%d Start Fail[%d]\n", "Open", 83, r);
    return r;
  }
  // After Start the client knows the full request body size; the bytes sent so far are 0 at this
  // point.
  m_metadata.SetUnsigned("content_length", m_client->content_length());
  m_metadata.SetUnsigned("total_length", m_client->content_length());
  m_metadata.SetUnsigned("send_length", m_client->sent_bytes());
  return 0;
}

int TwitterContent::Write(const void* buffer, int size, int* written) {
  if (written == nullptr) return kStorageErrBadArgument;
  *written = 0;
  if (m_client == nullptr) return kStorageErrNoMemory;
  // *written is either 0 or the whole piece, never a part of it.
  int r = m_client->SendContent(buffer, size);
  if (r != 0) return r;
  *written = size;
  return 0;
}

int TwitterContent::Close() {
  if (m_client == nullptr) return kStorageErrNoMemory;
  int status = 0;
  string body;
  int r = m_client->Finish(status, body);
  // Any status but 200 fails, 201 included. m_done stays false, so the same content can be opened
  // again and retried with a fresh request.
  if (r != 0 || status != 200) {
    platform::Printf("%s:%d Finish Fail[%d][%d]\n", "Close", 126, r, status);
    platform::Printf("-----> [\n%s\n]\n", body.c_str());
    return kStorageErrRequest;
  }
  TweetAnswer answer;
  // ReadTweetAnswer's code is returned as it is, so a body that is not JSON reaches the caller as
  // the JSON library's error rather than kStorageErrRequest.
  r = ReadTweetAnswer(body, &answer);
  if (r != 0) return r;
  // The path ends in a slash, so appending the id gives, for example, "twitter:/me/77".
  m_path += answer.id;
  m_metadata.SetText("create_time", answer.createdAt);
  // Written under "countent_url" and read back under the same key in ParseMetadata, which reports
  // it as content_url; the two spellings must change together.
  m_metadata.SetText("countent_url", answer.mediaUrl);
  m_done = true;
  return 0;
}

int TwitterContent::Read(void*, int, int*) {
  return kStorageErrNotImplemented;
}

int TwitterContent::SeekByte(long long, int, long long*) {
  return kStorageErrNotImplemented;
}

int TwitterContent::SeekTime(long long, long long*) {
  return kStorageErrNotImplemented;
}

int TwitterContent::Flush() {
  return kStorageErrNotImplemented;
}

int TwitterContent::Remove() {
  return kStorageErrNotImplemented;
}

int TwitterContent::ParseMetadata(Metadata*, Metadata* result) {
  if (result == nullptr) return kStorageErrBadArgument;
  // Before a tweet is posted only content_length is reported, which is 0 if Open never set it.
  // After a successful Close, the three posted fields are reported instead.
  if (!m_done) {
    Item::set_meta(*result, string("content_length"),
                   static_cast<unsigned long long>(m_metadata.Integer("content_length")));
    return 0;
  }
  Item::set_meta(*result, string("description"), m_metadata.Text("description"));
  Item::set_meta(*result, string("create_time"), m_metadata.Text("create_time"));
  Item::set_meta(*result, string("content_url"), m_metadata.Text("countent_url"));
  return 0;
}

}  // namespace AbstractStorage
