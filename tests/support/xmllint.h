// Asks Debian's xmllint whether a text is well-formed XML.
#pragma once

#include <string>

namespace quvtest {

// True when `xmllint --noout` accepts the text. Each call writes its own temporary file, so tests
// running in parallel never read each other's documents.
bool XmllintAccepts(const std::string& text);

}  // namespace quvtest
