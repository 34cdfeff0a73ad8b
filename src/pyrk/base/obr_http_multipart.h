// "multipart/form-data" request bodies of text fields and files, streamed through a transaction
// piece by piece (a file in pieces of 8 KiB, never whole in memory), with a progress counter that
// a file part reports to while it is sent.
//
// A sender builds the body (pushBackFormDataString, pushBackFormDataFile), takes its length
// (getContentLength), creates the transaction with a method that carries a body and that length,
// adds the content type (setRequestHeader) and sends (sendRequest); the call that completes the
// declared length receives the response header. The body is not changed by sending, so it can be
// sent again on a new transaction. A file must keep its size from getContentLength to the end of
// sendRequest: a file that became shorter fails its part (kObrErrShortIo) instead of sending less
// than was announced.
//
// Body, per part: "--" B CRLF, each header line and CRLF, CRLF, the content, CRLF; then
// "--" B "--" CRLF, where B is the boundary as stored.
#pragma once

#include <cstdint>

#include "pyrk/base/obr_allocator.h"

namespace obr {

class ObrHttpTransaction;

// Progress of a transfer: bytes done of bytes expected. A user derives from it for the
// notifications, which run on the sending thread.
class ObrHttpProgress {
 public:
  ObrHttpProgress() = default;
  virtual ~ObrHttpProgress() = default;

  // No notification.
  void setTotal(uint64_t total) { m_total = total; }
  // Ignored above the total; notified when it changes the size.
  void setSize(uint64_t size);
  // Adds n; beyond the total the size stops at the total, notified once with (total, total).
  void appnedSize(uint64_t n);
  void notify() { onProgress(m_size, m_total); }

  uint64_t size() const { return m_size; }
  uint64_t total() const { return m_total; }

 protected:
  virtual void onProgress(uint64_t size, uint64_t total) = 0;

 private:
  uint64_t m_size = 0;
  uint64_t m_total = 0;
};

class ObrHttpMultiPart {
 public:
  enum BodyType { kText = 0, kFile = 1 };

  struct Part {
    Part(BodyType type, const obrstring& body, const obrlist<obrstring>& headers);

    // The bytes this part adds to the body: 0, or the error of the file's size query (-1 for a
    // missing file; a link, a FIFO or a folder: the code its send would fail with).
    int getContentLength(uint64_t& out) const;
    // Its header lines, the empty line, the content and the closing CRLF.
    int sendRequest(ObrHttpTransaction& transaction, ObrHttpProgress* progress) const;

    BodyType type;
    obrstring body;              // a text part's content, a file part's path
    obrlist<obrstring> headers;  // without line ends, in sending order
  };

  // No parts, no progress sink, a generated boundary.
  ObrHttpMultiPart();

  // Stores the text; an empty one generates "--" and 32 random hexadecimal digits.
  void setBoundary(const obrstring& boundary);
  const obrstring& getBoundary() const { return m_boundary; }
  // The sink that file parts report to while they are sent (none: no reports).
  void setProgress(ObrHttpProgress* progress) { m_progress = progress; }

  void pushBack(BodyType type, const obrstring& body, const obrlist<obrstring>& headers);
  // "Content-Disposition: form-data; name="<name>"".
  void pushBackFormDataString(const obrstring& name, const obrstring& value);
  // The same with "; filename="<the path's last element>"", then "Content-Type: <type>" when the
  // type is not empty, then "Content-Transfer-Encoding: binary". The file is not opened here.
  void pushBackFormDataFile(const obrstring& name, const obrstring& path,
                            const obrstring& contentType);

  // "multipart/form-data; boundary=" and the boundary.
  void getContentType(obrstring& out) const;
  // The body's length (0 without parts): 0, or the first file size query's error.
  int getContentLength(uint64_t& out) const;
  // Adds "Content-type" with the content type to the transaction's request.
  int setRequestHeader(ObrHttpTransaction& transaction) const;
  // Sends the body: 0 (nothing without parts), or the first error, after which the request is
  // incomplete and the caller destroys the transaction.
  int sendRequest(ObrHttpTransaction& transaction) const;

  // A name or file name as it goes into a part's header line: the double quote, CR and LF
  // become %22, %0D and %0A, so a name can neither end its quotes nor its line.
  static obrstring quoteSafe(const obrstring& text);

  const obrlist<Part>& parts() const { return m_parts; }

 private:
  obrlist<Part> m_parts;
  obrstring m_boundary;
  ObrHttpProgress* m_progress = nullptr;
};

}  // namespace obr
