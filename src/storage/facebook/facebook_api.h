// The Graph API client of the Facebook back end: reads one object or listing, creates an album,
// uploads a photo or a video as a multipart/form-data POST whose file bytes the caller streams
// in pieces. Each request runs on an HttpTransaction of its own, made when the request starts and
// ended when it is over, so no library context stays between requests. It never judges the
// status nor parses the answer: that is the caller's. The hosts are the settings
// "storage_facebook_graph_host" and "storage_facebook_video_host" of "/etc/yolcore.conf".
#pragma once

#include <cstdint>

#include "storage/abs_alloc.h"

namespace AbstractStorage {

class HttpTransaction;

class FacebookAPI {
 public:
  static constexpr char kBoundary[] = "AaB03x";
  static constexpr char kTail[] = "\r\n--AaB03x--";
  static constexpr char kVideoTarget[] = "me/videos";

  FacebookAPI() = default;
  // Ends a transaction still held (an upload that was not finished).
  ~FacebookAPI();
  FacebookAPI(const FacebookAPI&) = delete;
  FacebookAPI& operator=(const FacebookAPI&) = delete;

  int initHttp();
  int termHttp();

  // GET of https://{graph host}/{objectId}?access_token=...; any status with 0.
  int GetObjectProperties(const string& accessToken, const string& objectId, int& status,
                          string& body);
  // POST of the album form "name=...&message=..." to {ownerId}/albums.
  int CreateAlbum(const string& accessToken, const string& ownerId, const string& name,
                  const string& message, int& status, string& body);
  // Opens the upload POST to `target` ("me/videos" on the video host, else a photos edge on the
  // Graph host) and sends the multipart head; contentLength gets head + file + tail.
  int StartUpload(const string& accessToken, const string& target, const string& contentType,
                  const string& fileName, int64_t fileSize, const string& title,
                  const string& description, uint64_t& contentLength);
  // The next piece of the file, unchanged; the HTTP layer's error unchanged.
  int SendContent(const void* data, int size);
  // Sends the tail, reads the answer and ends the transaction.
  int FinishUpload(int& status, string& body);

  // The multipart head of an upload, byte for byte.
  static string UploadHead(bool video, const string& contentType, const string& fileName,
                           const string& description);
  // The checks of an upload's fields made before anything is sent: kStorageErrBadArgument for a
  // file name or content type that would break its header line, a description holding the
  // boundary, a negative size or a total over the signed 32-bit range.
  static int CheckUpload(bool video, const string& contentType, const string& fileName,
                         int64_t fileSize, const string& description, int32_t* total);

  bool uploading() const { return m_transaction != nullptr; }
  // Bytes of the file still expected by the open upload.
  int64_t remaining() const { return m_remaining; }

 private:
  // Term of a held transaction; kept when Term fails.
  void end();
  int exchange(const string& url, int method, const char* contentType, const string& body,
               int& status, string& response);

  HttpTransaction* m_transaction = nullptr;
  int32_t m_totalLength = 0;
  int64_t m_remaining = 0;
};

}  // namespace AbstractStorage
