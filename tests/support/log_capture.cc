/*
 * The constructor installs a sink that appends each printed piece to text_ under the mutex, and
 * the destructor removes it. Readers take a copy of the text under the same lock and search or
 * split that copy.
 */
#include "tests/support/log_capture.h"

#include "platform/log.h"

namespace quvtest {

LogCapture::LogCapture() {
  platform::SetLogSink([this](std::string_view s) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(s);
  });
}

LogCapture::~LogCapture() { platform::SetLogSink(nullptr); }

std::string LogCapture::Text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> out;
  // Splits a copy, so the lock is not held meanwhile. For example, "a\nb\n" gives "a" and "b", and
  // "a\n\nb" gives "a", "" and "b".
  std::string t = Text();
  size_t i = 0;
  while (i < t.size()) {
    size_t j = t.find('\n', i);
    if (j == std::string::npos) j = t.size();
    out.push_back(t.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool LogCapture::Contains(const std::string& needle) const {
  return Text().find(needle) != std::string::npos;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.clear();
}

}  // namespace quvtest
