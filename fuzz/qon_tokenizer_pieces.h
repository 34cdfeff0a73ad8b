// The inputs of the tokenizer fuzz targets: cuts chosen by the fuzzer, then the document, fed in
// the pieces that the cuts make, each piece in a buffer of its own so that a read beyond it
// shows under AddressSanitizer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace quv::qon::fuzz {

constexpr size_t kMaxCuts = 7;

// Input: a byte with the number of cuts (mod 8), two bytes (little-endian) per cut, the document.
inline bool SplitInput(const uint8_t* data, size_t size, std::string* doc,
                       std::vector<size_t>* cuts) {
  if (size < 1) return false;
  const size_t count = data[0] % (kMaxCuts + 1);
  const size_t head = 1 + 2 * count;
  if (size < head) return false;
  doc->assign(reinterpret_cast<const char*>(data + head), size - head);
  for (size_t k = 0; k < count; ++k) {
    const size_t at = size_t(data[1 + 2 * k]) | size_t(data[2 + 2 * k]) << 8;
    cuts->push_back(doc->empty() ? 0 : at % doc->size());
  }
  std::sort(cuts->begin(), cuts->end());
  return true;
}

inline std::vector<size_t> EveryByte(size_t size) {
  std::vector<size_t> cuts;
  for (size_t k = 1; k < size; ++k) cuts.push_back(k);
  return cuts;
}

// Calls parse(piece, length) for the pieces between the sorted cut offsets.
template <typename Parse>
void FeedPieces(const std::string& doc, const std::vector<size_t>& cuts, Parse parse) {
  size_t from = 0;
  auto feed = [&](size_t to) {
    if (to <= from) return;
    const size_t n = to - from;
    std::unique_ptr<char[]> piece(new char[n]);
    std::copy(doc.begin() + from, doc.begin() + to, piece.get());
    parse(piece.get(), n);
    from = to;
  };
  for (size_t c : cuts) feed(c);
  feed(doc.size());
}

// The body of a target: `read(doc, cuts)` gives the events of one reading; the document read
// whole, in the fuzzer's pieces and one byte per call must give the same.
template <typename Read>
int CheckReadings(const uint8_t* data, size_t size, Read read) {
  std::string doc;
  std::vector<size_t> cuts;
  if (!SplitInput(data, size, &doc, &cuts)) return 0;
  const auto whole = read(doc, std::vector<size_t>{});
  if (read(doc, cuts) != whole) std::abort();
  if (read(doc, EveryByte(doc.size())) != whole) std::abort();
  return 0;
}

}  // namespace quv::qon::fuzz
