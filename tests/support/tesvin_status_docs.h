// Progressive-install status documents for the reader's tests: one document per check of the
// reader, each over a chunk table of kStatusDocChunks chunks, with the exact report that the
// reader prints for it. Written by hand from the document's grammar, apart from the writer.
#pragma once

#include <string>
#include <vector>

namespace quvtest {

inline constexpr unsigned kStatusDocChunks = 3;

struct StatusDocCase {
  int check;           // the check number the reader reports
  std::string doc;     // the document (cut right after the fault: the reader stops there)
  std::string report;  // what the reader prints, exactly
};

// Every check except the internal error (341), which needs a full heap.
const std::vector<StatusDocCase>& StatusDocCases();

// The document head up to the open chunk_status element of a 3-chunk table.
std::string StatusDocHead();

}  // namespace quvtest
