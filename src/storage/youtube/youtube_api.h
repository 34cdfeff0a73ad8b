// The YouTube resumable upload client: asks the upload host for an upload location (a POST of the
// video's snippet), streams the video to it in one PUT whose body the caller hands in piece by
// piece, and after an interruption asks how much the server holds (a PUT of "bytes */N") and
// continues from the next byte. Each phase runs on an HttpTransaction of its own, made when the
// phase starts and ended when it is over. The host is the setting "storage_youtube_upload_host"
// of "/etc/yolcore.conf"; the access token goes as a bearer token to that host only, over https.
// One client belongs to one content and serves one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "storage/abs_alloc.h"

namespace AbstractStorage {

class HttpTransaction;

class YoutubeAPI {
 public:
  static constexpr char kHostSetting[] = "storage_youtube_upload_host";
  static constexpr char kLocationPath[] =
      "/upload/youtube/v3/videos?uploadType=resumable&part=snippet";
  static constexpr char kResumeType[] = "video/mp4";

  YoutubeAPI() = default;
  // Ends a transaction still held and wipes the token.
  ~YoutubeAPI();
  YoutubeAPI(const YoutubeAPI&) = delete;
  YoutubeAPI& operator=(const YoutubeAPI&) = delete;

  int initHttp();
  int termHttp();

  int SetAccessToken(const string& token);
  // The snippet body: {"snippet": {"title": "…","description": "…","tags": ["…"],"categoryId":22}}.
  static int createUploadParamJson(const string& title, const string& description,
                                   const string& categoryId, const string& tags, string& out);

  // 0 with `location` set; -1 when the answer (200) names no upload location on the upload host.
  int GetUploadLocation(const string& contentType, uint32_t contentLength, const string& title,
                        const string& description, const string& categoryId, const string& tags,
                        string& location);
  // Opens the PUT of the whole video; the bytes follow through SendContent.
  int Start(const string& location);
  // Status query, then on 308 the PUT of the rest: `offset` is the first byte to send.
  int Resume(const string& location, int64_t& offset, uint32_t contentLength);
  int SendContent(const void* data, int size);
  // Gives up the open request without reading an answer.
  int Suspend() { return termHttp(); }
  // Reads the answer of the open request (whatever its status) and ends the transaction.
  int Finish(int& status, string& body);

  bool uploading() const { return m_transaction != nullptr; }
  uint32_t contentLength() const { return m_contentLength; }
  uint32_t sentBytes() const { return m_sentBytes; }

 private:
  // Term of a held transaction; the object stays when Term fails.
  void end() { termHttp(); }
  // Whether a phase may start: none open, the host set (copied to *host), the location on it.
  int checkPhase(const string* location, std::string* host) const;
  // The bearer value, to be wiped by the caller.
  string authorization() const;
  // Opens a PUT to `location` with these extra headers (Authorization added).
  int openPut(const string& location, const char* name1, const string& value1, const char* name2,
              const string& value2, uint32_t bodyLength);

  HttpTransaction* m_transaction = nullptr;
  string m_accessToken;
  string m_contentType;
  uint32_t m_contentLength = 0;
  uint32_t m_sentBytes = 0;
  // Nothing of the open request has gone out yet (an empty video's PUT must still be sent).
  bool m_nothingSent = false;
};

}  // namespace AbstractStorage
