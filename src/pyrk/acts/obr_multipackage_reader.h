// A game package split into pieces (on a content server or on USB storage) read as one byte
// stream. A piece manifest (JSON) lists the pieces with their place in the whole package and may
// carry the package digest:
//   {"numberOfSplitFiles": n, "packageDigest": "<64 hex digits>",
//    "pieces": [{"url": u, "fileOffset": o, "fileSize": s}, ...]}
// The reader owns no connection: it drives one inner reader (HTTP or local file, owned by the
// caller) and reopens it on the piece that holds the wanted position, with `suffix` (the content
// server's query string, or nothing) appended to the piece's URL.
//
// While a piece is current, the position lies inside it or at its end and the inner reader is
// open on it at (position - fileOffset). No locking: one reader serves one act run on one thread.
#pragma once

#include <cstdint>

#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_reader.h"

namespace obr {

class ObrMultipackageReader : public ObrReader {
 public:
  struct Source {
    obrstring url;
    uint64_t fileOffset;
    uint64_t fileSize;
  };

  // What an owner checks at every request for a piece: Opening comes before the inner reader is
  // opened on piece `index` at `local` (the offset in the piece), Opened after it opened; a
  // negative result of Opened fails the open as a failure of the inner reader's would.
  class PieceWatch {
   public:
    virtual void Opening(size_t index, uint64_t local) = 0;
    virtual int Opened(size_t index, uint64_t local) = 0;

   protected:
    ~PieceWatch() = default;
  };

  // The longest manifest taken, from a source or from a task's database: some 200 pieces named
  // by URLs of 255 characters (a piece takes some 60 bytes beside its URL). The text is kept in
  // the task's database, which every access of the task reads whole onto the service heap.
  static constexpr uint64_t kMaxManifestSize = 64 * 1024;

  ObrMultipackageReader(ObrReader& inner, const obrstring& suffix);
  // Neither closes nor deletes the inner reader.
  ~ObrMultipackageReader() override = default;

  // Loads the piece list; no piece is current afterwards. The parser's error unchanged;
  // kObrErrInvalidArgument when "numberOfSplitFiles" is 0 or missing; kObrErrNoAct when the text
  // is longer than kMaxManifestSize (not parsed), the pieces do not start at 0 and follow each
  // other without gap or overlap, a piece is empty, the package is longer than a signed 64-bit
  // offset can address, or a piece named by a file path does not lie under "/mnt/usb/" once
  // normalised. A refused manifest leaves no pieces; the list is made only for pieces whose
  // places pass. Fewer pieces than "numberOfSplitFiles" load as listed.
  int SetHfsManifest(const char* text, size_t size);
  int SetHfsManifest(const obrstring& manifest) {
    return SetHfsManifest(manifest.data(), manifest.size());
  }
  // 0 when the manifest had no digest or its 64 hex digits (either case) spell `digest`;
  // else kObrErrBadBitmapFile.
  int VerifyPkgDigest(const uint8_t (&digest)[32]) const;

  // The source is not used: the first piece at 0, or seekSet(offset). kObrErrNoAct without pieces.
  int open(const char* source) override;
  int open(const char* source, int64_t offset) override;
  // No piece is current afterwards (the next read must be positioned); forwarded to the inner
  // reader, which another reader over the same inner reader may then reopen.
  int close() override;
  // Forwarded to the inner reader.
  int abort() override;
  int SetFullSpeed() override;
  int SetDefaultSpeed() override;
  // From the start only (whence 0, offset not negative), else kObrErrNotSupported.
  int seek(int64_t offset, int whence, int64_t* position) override;
  // Fills the buffer across pieces; fewer bytes than asked only at the end of the last piece.
  // kObrErrInvalidArgument for a null buffer or size 0; kObrErrShortRead with no current piece
  // (at the end, or before any positioning) or when a piece ends before its fileSize.
  int read(void* buffer, uint64_t size, uint64_t* count) override;
  int read(ObrBuffer& buffer, uint64_t* count) override;
  // seekSet(offset), then read; 0 on success.
  int readOffset(void* buffer, uint64_t size, int64_t offset, uint64_t* count) override;
  int readOffset(ObrBuffer& buffer, int64_t offset, uint64_t* count) override;
  // True when no piece is current.
  bool isEof() const override;
  // The sum of the pieces' sizes.
  int getLength(uint64_t* length) const override;

  // Positions the stream at offset: the inner reader seeks within the current piece, or is
  // reopened on the piece that holds offset. At or past the end no piece is current and the
  // inner reader is closed (its result is returned).
  virtual int seekSet(uint64_t offset);

  // With a watch every positioning that moves the stream opens its piece again, a move inside
  // the current piece too, so that the watch sees every request. Null: none (the default).
  void SetPieceWatch(PieceWatch* watch) { m_watch = watch; }

  const obrvector<Source>& pieces() const { return m_pieces; }
  const obrstring& suffix() const { return m_suffix; }
  uint64_t position() const { return m_position; }

 private:
  static constexpr size_t kNone = ~size_t(0);

  int openPiece(size_t index, uint64_t local);
  uint64_t totalLength() const;

  ObrReader& m_inner;
  obrvector<Source> m_pieces;
  size_t m_current = kNone;
  uint64_t m_position = 0;
  obrstring m_suffix;
  obrstring m_digest;
  PieceWatch* m_watch = nullptr;
};

}  // namespace obr
