// libFuzzer target: the game patch version file through the online-service tokenizer and the
// reader's callback, on arbitrary text in arbitrary pieces.
//
// The first byte picks the installed version (none, 00.50 or 01.01) and, with the second, seeds
// the piece sizes; the rest is the document. It is read once whole and once in random pieces of
// up to 2,048 bytes (empty ones too): both readings must end with the same result and leave the
// same list. Then the list must hold only newer packages in strictly ascending order, never more
// than the packages counted, and every text of it must be terminated in its field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "update/game_update_internal.h"
#include "update/game_update_test_support.h"

namespace {

using quv::Updater::GameUpdate::GameUpdatePackage;
using quv::Updater::GameUpdate::GameUpdateVersionFileParse;
using quv::Updater::GameUpdate::GameUpdateVersionFileParseTerm;

constexpr const char* kInstalled[] = {"", "00.50", "01.01"};
constexpr size_t kPieceMax = 2048;

int32_t ReadInPieces(game_update_test::Reader& reader, std::string_view doc, std::mt19937& rng) {
  for (size_t at = 0; at < doc.size();) {
    const size_t n = std::min<size_t>(doc.size() - at, rng() % (kPieceMax + 1));
    const int32_t rc = GameUpdateVersionFileParse(reader.handle(), doc.data() + at, uint32_t(n));
    if (rc < 0) return rc;
    at += n;
  }
  return GameUpdateVersionFileParseTerm(reader.handle());
}

void Terminated(const char* text, size_t size) {
  if (strnlen(text, size) >= size) abort();
}

void Check(game_update_test::Reader& reader) {
  const auto* context = reader.context();
  int32_t listed = 0;
  const GameUpdatePackage* previous = nullptr;
  for (const GameUpdatePackage* p = context->packages; p != nullptr; p = p->next) {
    ++listed;
    const uint32_t v = uint32_t(p->major) << 16 | p->minor;
    if (v <= (uint32_t(context->appMajor) << 16 | context->appMinor)) abort();
    if (previous != nullptr && v <= (uint32_t(previous->major) << 16 | previous->minor)) abort();
    if (v > (uint32_t(context->latestMajor) << 16 | context->latestMinor)) abort();
    Terminated(p->manifestUrl, sizeof p->manifestUrl);
    Terminated(p->changeInfoUrl, sizeof p->changeInfoUrl);
    Terminated(p->contentId, sizeof p->contentId);
    Terminated(p->title, sizeof p->title);
    previous = p;
  }
  if (listed > context->packageCount) abort();
  Terminated(context->tagName, sizeof context->tagName);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const char* installed = kInstalled[data[0] % 3];
  std::mt19937 rng(uint32_t(data[0]) << 8 | data[1]);
  const std::string_view doc(reinterpret_cast<const char*>(data) + 2, size - 2);

  game_update_test::Reader whole(installed);
  game_update_test::Reader pieces(installed);
  if (whole.init() != 0 || pieces.init() != 0) abort();
  const int32_t a = whole.Read(std::string(doc));
  const int32_t b = ReadInPieces(pieces, doc, rng);
  if (a != b || whole.Describe() != pieces.Describe()) abort();
  Check(whole);
  return 0;
}
