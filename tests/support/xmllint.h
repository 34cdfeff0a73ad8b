// Asks Debian's xmllint (libxml2) how it reads a text: whether it is well-formed XML, and its
// canonical form.
#pragma once

#include <string>

namespace quvtest {

// True when `xmllint --noout` accepts the text. Each call writes its own temporary file, so tests
// running in parallel never read each other's documents.
bool XmllintAccepts(const std::string& text);

// libxml2's canonical form of the text (`xmllint --c14n`: W3C canonical XML 1.0 with comments;
// references resolved, CDATA sections as text, attributes sorted, empty elements as start and end
// tag, line ends and attribute white space normalised as any XML reader does). False when
// xmllint refuses the text.
bool XmllintCanonical(const std::string& text, std::string* canonical);

}  // namespace quvtest
