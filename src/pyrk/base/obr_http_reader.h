// A byte reader over one HTTP(S) GET, resumed with a Range request.
//
// Delivery always starts exactly at the offset asked for, whatever the server answers: a 206
// must carry a Content-Range that starts there, and a 200 (a server that ignores Range) has its
// first offset bytes read and dropped; a mismatch, or a 200 body that ends before the offset,
// fails the open with kObrErrHttpStatus. So a resumed download never writes the resource's
// start into the middle of a partial file.
//
// An open at the resource's very end succeeds with nothing to deliver: a 416 whose Content-Range
// names a complete length equal to the offset ("bytes */<offset>") is an empty answer, and reads
// give 0 at once.
//
// A resume can be made conditional: with a validator set (setIfRange), an open at an offset above
// 0 sends it as If-Range, and a 200 then means that the resource changed since the bytes before
// the offset were fetched: the reader delivers the new resource from its first byte and
// `position` says 0, so the caller can start over instead of joining two versions.
//
// Positions and lengths count from the start of the resource: `position` is the offset of the
// next byte to be delivered, `contentLength` the resource's length (a 206's complete length from
// its Content-Range, else its partial length plus its offset), or -1 while no length is known
// (none, chunked or gzip-encoded).
#pragma once

#include <cstdint>

#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_reader.h"

namespace obr {

class ObrHttpReader : public ObrAbstractReader {
 public:
  // On the shared default client, which must exist while the reader does.
  explicit ObrHttpReader(const CancelObj* cancel);
  ObrHttpReader(ObrHttpClient& client, const CancelObj* cancel);
  ~ObrHttpReader() override;

  using ObrAbstractReader::open;
  // Closes; the URL must begin "http://" or "https://" (kObrErrInvalidArgument, before anything
  // waits); waits for the network's address; sends a GET with the default headers and, at an
  // offset above 0, "Range: bytes=<offset>-"; then checks the answer (see above). Negative
  // offsets mean the start.
  int open(const char* url, int64_t offset) override;
  int close() override;
  // A new request at offset (whence 0 only: kObrErrInvalidArgument otherwise);
  // kObrErrNotSupported with a position to report, keeping the current request.
  int seek(int64_t offset, int whence, int64_t* position) override;
  // One body read; the position advances by the count.
  using ObrAbstractReader::read;
  int read(void* buffer, uint64_t size, uint64_t* count) override;
  // A new request first when offset is not the position; then read.
  using ObrAbstractReader::readOffset;
  int readOffset(void* buffer, uint64_t size, int64_t offset, uint64_t* count) override;
  // False while no length is known.
  bool isEof() const override;
  // kObrErrNoContentLength while no length is known.
  int getLength(uint64_t* length) const override;
  // Record priority and policy -1 on the transaction; no socket option is applied.
  int SetFullSpeed() override;
  int SetDefaultSpeed() override;
  // open(the transaction's URL, offset).
  virtual int reopen(int64_t offset);

  // The validator that later opens at an offset above 0 send as If-Range; empty (or null): none.
  int setIfRange(const char* validator);
  // The strong validator of the last answer, else empty: its ETag when that is a strong one;
  // without an ETag, its Last-Modified when the answer's Date lies at least 60 s after it. Only
  // such a validator may go into If-Range. Always 0.
  int getValidator(obrstring& out) const;
  // Whether a stored validator may be sent as If-Range: not empty, not a weak ETag.
  static bool isStrongValidator(const char* validator);
  // A Content-Range value "bytes <first>-<last>/<complete>" (the complete length "*" when
  // unknown): true with the three numbers (complete -1 for "*"), false when the value does not
  // have that form or its numbers do not fit together.
  static bool parseContentRange(const char* value, int64_t& first, int64_t& last,
                                int64_t& complete);

  int getFilename(obrstring& out) const { return m_transaction.getFileName(out); }
  int getMimetype(obrstring& out) const { return m_transaction.getMimeType(out); }
  int getRealm(obrstring& out) const { return m_transaction.getRealm(out); }
  int getResponseHeader(const char* name, obrstring& out) const {
    return m_transaction.getResponseHeader(name, out);
  }
  // The stored length as it is (all ones while none is known).
  uint64_t getContentLength() const { return uint64_t(m_contentLength); }
  int64_t position() const { return m_position; }
  ObrHttpTransaction& transaction() { return m_transaction; }

  // The steps of open.
  static int checkScheme(const char* url);
  int createTransaction(ObrHttpTransaction& transaction, const char* url, const char* method,
                        int64_t offset);
  int setDefaultRequestHeaders(ObrHttpTransaction& transaction);
  int setRangeHeader(ObrHttpTransaction& transaction, int64_t offset);
  // Sends, then checkStatusCode.
  int sendRequest(ObrHttpTransaction& transaction);
  // 200 or 206, the length, and delivery aligned on the position.
  int checkStatusCode(ObrHttpTransaction& transaction);
  int destroyTransaction(ObrHttpTransaction& transaction);

 private:
  // Reads and drops the first `position` bytes of a 200 body.
  int skipToPosition(ObrHttpTransaction& transaction);

  ObrHttpTransaction m_transaction;
  obrstring m_ifRange;
  bool m_conditional = false;  // the request in flight carries If-Range
  int64_t m_position = -1;
  int64_t m_contentLength = -1;
};

}  // namespace obr
