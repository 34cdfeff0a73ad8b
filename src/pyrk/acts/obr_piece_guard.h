// The resume rule (obr_resume_rule.h) for every piece of a package that the package act copies
// from a server, so that the package file never joins bytes of two versions of a piece.
//
// Each piece has the strong validator of the answer its bytes came from, stored in the item's
// key 5013 + 32 i as one line per piece in manifest order (a package in one piece: the
// validator alone), only beside an offset, a chunk record or the header step's flag whose bytes
// it vouches for are synced and marked (or, for the header, checked): the act stores it, the
// guard hands it over with `Stored`. A resume first checks every piece that holds a block the
// bitmap marks (`CheckHeld`): with its validator, the piece's last byte is asked for with that
// validator as If-Range, and a 200 means the piece changed; without one, the marked bytes of the
// piece's last marked block are asked for again and compared with the file's. Then, while the
// act reads, every request for a piece passes the guard as the multi-piece reader's watch: a
// piece with a validator is asked for from an offset with it as If-Range (a 200: changed), from
// its start with the answer's validator compared (another one: changed); a piece without one
// that held nothing takes the validator of its first answer, and one that held bytes fetched
// without a validator never takes one. Every answer whose length is known must be the piece's
// (0x80990027 otherwise).
//
// A change is reported as kObrErrHttpStatus with `changed` set: the act then starts the item over
// from byte 0. A piece held without a validator is checked at each resume only: within a run a
// request for it is not compared with the bytes held.
//
// Threads: the act's worker opens pieces; the item's store helper reads `Stored` meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mox/cancel.h"
#include "mox/thread.h"
#include "pyrk/acts/obr_multipackage_reader.h"
#include "pyrk/base/obr_allocator.h"

namespace obr {

class ObrHttpReader;
class ObrTesvinBitmap;

class ObrPieceGuard : public ObrMultipackageReader::PieceWatch {
 public:
  // Over the HTTP reader that `reader` drives, for its pieces as loaded: each piece takes its
  // first answer's validator.
  ObrPieceGuard(ObrHttpReader& http, const ObrMultipackageReader& reader,
                const mox::common::cancel_obj::CancelObj& cancel);
  ObrPieceGuard(const ObrPieceGuard&) = delete;
  ObrPieceGuard& operator=(const ObrPieceGuard&) = delete;

  // The stored list (one line per piece); a list of another number of lines than pieces names no
  // validator. No change is seen afterwards.
  void Load(const obrstring& stored);
  // Every piece takes its next answer's validator; no change is seen afterwards.
  void Forget();
  // The list to store beside an offset: one line per piece, empty for a piece without one.
  obrstring Stored() const;

  // The check of a resume, before a byte is written: every piece whose range holds a block that
  // the bitmap marks, against the server (see above); a piece that holds none keeps its
  // validator for its next answer. 0, with `changed` telling whether a piece changed;
  // kObrErrHttpStatus for a piece of another length; or the reader's or the file's error. The
  // HTTP reader is closed afterwards.
  int CheckHeld(ObrTesvinBitmap& bitmap, const obrstring& packagePath);
  bool changed() const { return m_changed; }

  void Opening(size_t index, uint64_t local) override;
  int Opened(size_t index, uint64_t local) override;

 private:
  using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;
  struct Piece {
    obrstring validator;  // strong, or empty
    bool fresh = true;    // holds no byte yet: takes the validator of its first answer
  };

  // One piece of CheckHeld; fd is the package file's, opened read-only when first needed.
  int checkPiece(size_t index, ObrTesvinBitmap& bitmap, const obrstring& packagePath, int& fd);

  ObrHttpReader& m_http;
  const ObrMultipackageReader& m_reader;
  const mox::common::cancel_obj::CancelObj& m_cancel;
  mutable mox::thread::Mutex m_mutex{"QuvPyrkPieceGuard", 0};  // m_pieces' validators
  obrvector<Piece> m_pieces;
  bool m_changed = false;
};

}  // namespace obr
