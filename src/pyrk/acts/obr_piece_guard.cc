#include "pyrk/acts/obr_piece_guard.h"

#include <algorithm>

#include "core/quv_kernel.h"
#include "pyrk/acts/obr_resume_rule.h"
#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_http_reader.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

constexpr uint64_t kBlock = ObrTesvinBitmapFormat::kBlockSize;

// The last block overlapping [from, from + size) that the bitmap marks: true with its offset.
bool LastMarked(ObrTesvinBitmap& bitmap, uint64_t from, uint64_t size, uint64_t& block) {
  for (uint64_t b = (from + size - 1) / kBlock + 1; b-- > from / kBlock;) {
    if (bitmap.isBlockInstalled(b * kBlock, kBlock, nullptr)) {
      block = b * kBlock;
      return true;
    }
  }
  return false;
}

}  // namespace

ObrPieceGuard::ObrPieceGuard(ObrHttpReader& http, const ObrMultipackageReader& reader,
                             const mox::common::cancel_obj::CancelObj& cancel)
    : m_http(http), m_reader(reader), m_cancel(cancel), m_pieces(reader.pieces().size()) {}

void ObrPieceGuard::Load(const obrstring& stored) {
  obrvector<obrstring> lines(1);
  for (char c : stored) {
    if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  Lock lock(m_mutex);
  m_changed = false;
  const bool tied = lines.size() == m_pieces.size();
  for (size_t i = 0; i < m_pieces.size(); ++i) {
    m_pieces[i].validator = tied && ObrResumeRule::Storable(lines[i]) ? lines[i] : obrstring();
    m_pieces[i].fresh = true;
  }
}

void ObrPieceGuard::Forget() {
  Load(obrstring());
}

obrstring ObrPieceGuard::Stored() const {
  Lock lock(m_mutex);
  obrstring out;
  for (size_t i = 0; i < m_pieces.size(); ++i) {
    if (i > 0) out += '\n';
    out += m_pieces[i].validator;
  }
  return out;
}

int ObrPieceGuard::CheckHeld(ObrTesvinBitmap& bitmap, const obrstring& packagePath) {
  int fd = -1;
  int rc = 0;
  for (size_t i = 0; i < m_pieces.size() && rc >= 0 && !m_changed; ++i) {
    rc = checkPiece(i, bitmap, packagePath, fd);
  }
  if (fd >= 0) quvKernelClose(fd);
  m_http.setIfRange(nullptr);
  m_http.close();
  return rc < 0 ? rc : 0;
}

int ObrPieceGuard::checkPiece(size_t index, ObrTesvinBitmap& bitmap, const obrstring& packagePath,
                              int& fd) {
  const ObrMultipackageReader::Source& piece = m_reader.pieces()[index];
  uint64_t block = 0;
  obrstring validator;
  {
    Lock lock(m_mutex);
    Piece& p = m_pieces[index];
    if (!LastMarked(bitmap, piece.fileOffset, piece.fileSize, block)) {
      // Nothing of the piece is kept. A validator stored for it (its header was checked, or its
      // first answer came) still names the version it expects: its next answer is checked.
      p.fresh = p.validator.empty();
      return 0;
    }
    p.fresh = false;
    validator = p.validator;
  }
  const obrstring url = piece.url + m_reader.suffix();
  if (!validator.empty()) {
    // Its last byte, on the condition that the piece is still the one its bytes came from.
    const uint64_t at = piece.fileSize - 1;
    ObrResumeRule::SetCondition(m_http, at, 0, validator);
    if (int rc = m_http.open(url.c_str(), int64_t(at)); rc < 0) return rc;
    if (int rc = ObrResumeRule::CheckLength(m_http, piece.fileSize); rc < 0) return rc;
    if (ObrResumeRule::StartsOver(m_http, at)) m_changed = true;
    return 0;
  }
  // The bytes of the piece in its last marked block, asked for again and compared.
  const uint64_t from = std::max(block, piece.fileOffset);
  const uint64_t to = std::min(block + kBlock, piece.fileOffset + piece.fileSize);
  if (fd < 0) {
    fd = ObrOpenBeneath(packagePath.c_str(), kObrOpenReadOnly, 0);
    if (fd < 0) return fd;
  }
  m_http.setIfRange(nullptr);
  if (int rc = m_http.open(url.c_str(), int64_t(from - piece.fileOffset)); rc < 0) return rc;
  if (int rc = ObrResumeRule::CheckLength(m_http, piece.fileSize); rc < 0) return rc;
  bool same = false;
  if (int rc = ObrResumeRule::CompareWithFile(m_http, fd, from, to - from, m_cancel, same);
      rc < 0) {
    return rc;
  }
  if (!same) m_changed = true;
  return 0;
}

void ObrPieceGuard::Opening(size_t index, uint64_t local) {
  obrstring validator;
  {
    Lock lock(m_mutex);
    validator = m_pieces[index].validator;
  }
  ObrResumeRule::SetCondition(m_http, local, 0, validator);
}

int ObrPieceGuard::Opened(size_t index, uint64_t local) {
  if (int rc = ObrResumeRule::CheckLength(m_http, m_reader.pieces()[index].fileSize); rc < 0) {
    return rc;
  }
  obrstring answer;
  m_http.getValidator(answer);
  Lock lock(m_mutex);
  Piece& p = m_pieces[index];
  if (!p.validator.empty()) {
    // From an offset the If-Range decided; from the start the answer's own validator does.
    const bool same = local > 0 ? !ObrResumeRule::StartsOver(m_http, local) : answer == p.validator;
    if (same) return 0;
    m_changed = true;
    return kObrErrHttpStatus;
  }
  if (p.fresh && ObrResumeRule::Storable(answer)) p.validator = answer;
  p.fresh = false;
  return 0;
}

}  // namespace obr
