// Collects what the daemon prints through the platform's formatted print while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace quvtest {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Everything printed so far, as one text.
  std::string Text() const;
  // Lines printed so far (split at line feeds).
  std::vector<std::string> Lines() const;
  bool Contains(const std::string& needle) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace quvtest
