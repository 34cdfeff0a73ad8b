// quv::Json::String: the library's text type, a byte string in the JSON heap. The heap is small
// and fills up with outside documents, so every operation that needs memory reports whether it
// got it (false leaves the string as it was) instead of stopping the process. There is no
// implicit copy: a copy that can fail goes through assign().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quv::Json {

class String {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);
  using value_type = char;
  using size_type = size_t;
  using iterator = char*;
  using const_iterator = const char*;

  String() noexcept : m_size(0), m_cap(0) { m_local[0] = '\0'; }
  // Text that finds no memory leaves the string empty; use assign() to learn of it.
  String(const char* s) : String() { (void)assign(s); }
  String(const char* s, size_t n) : String() { (void)assign(s, n); }
  explicit String(std::string_view s) : String() { (void)assign(s); }
  String(String&& other) noexcept : m_size(other.m_size), m_cap(other.m_cap) {
    std::memcpy(m_local, other.m_local, sizeof(m_local));  // the heap pointer or the local text
    other.m_size = 0;
    other.m_cap = 0;
    other.m_local[0] = '\0';
  }
  String& operator=(String&& other) noexcept {
    if (&other != this) {
      release();
      std::memcpy(m_local, other.m_local, sizeof(m_local));
      m_size = other.m_size;
      m_cap = other.m_cap;
      other.m_size = 0;
      other.m_cap = 0;
      other.m_local[0] = '\0';
    }
    return *this;
  }
  String(const String&) = delete;
  String& operator=(const String&) = delete;
  ~String() { release(); }

  const char* data() const noexcept { return m_cap != 0 ? m_heap : m_local; }
  char* data() noexcept { return m_cap != 0 ? m_heap : m_local; }
  // Always NUL-terminated (the text itself may hold NUL bytes).
  const char* c_str() const noexcept { return data(); }
  size_t size() const noexcept { return m_size; }
  size_t length() const noexcept { return m_size; }
  bool empty() const noexcept { return m_size == 0; }
  size_t capacity() const noexcept { return m_cap != 0 ? m_cap : kLocal; }
  static constexpr size_t max_size() noexcept { return 0xFFFFFFFEu; }
  operator std::string_view() const noexcept { return std::string_view(data(), m_size); }

  char& operator[](size_t i) noexcept { return data()[i]; }
  const char& operator[](size_t i) const noexcept { return data()[i]; }
  char* begin() noexcept { return data(); }
  char* end() noexcept { return data() + m_size; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + m_size; }

  // Each returns false when the heap cannot supply the memory; the string is then unchanged.
  [[nodiscard]] bool reserve(size_t n);
  [[nodiscard]] bool assign(const char* s, size_t n);
  [[nodiscard]] bool assign(std::string_view s) { return assign(s.data(), s.size()); }
  // A null text is the empty one.
  [[nodiscard]] bool assign(const char* s) {
    return s != nullptr ? assign(s, std::strlen(s)) : assign("", 0);
  }
  [[nodiscard]] bool append(const char* s, size_t n) {
    if (n <= capacity() - m_size) {
      // A text taken from this string itself lies before the end, so the copy cannot overlap.
      char* d = data();
      if (n <= 4) {
        for (size_t i = 0; i < n; ++i) d[m_size + i] = s[i];  // escapes: no call for a few bytes
      } else {
        std::memcpy(d + m_size, s, n);
      }
      m_size += static_cast<uint32_t>(n);
      d[m_size] = '\0';
      return true;
    }
    return appendGrowing(s, n);
  }
  [[nodiscard]] bool append(std::string_view s) { return append(s.data(), s.size()); }
  [[nodiscard]] bool append(const char* s) { return s == nullptr || append(s, std::strlen(s)); }
  [[nodiscard]] bool push_back(char c) {
    if (m_size < capacity()) {
      char* d = data();
      d[m_size++] = c;
      d[m_size] = '\0';
      return true;
    }
    return appendGrowing(&c, 1);
  }
  // New bytes are `c`.
  [[nodiscard]] bool resize(size_t n, char c = '\0');
  void clear() noexcept {
    m_size = 0;
    data()[0] = '\0';
  }
  // Gives the heap block back (an empty string holds none).
  void reset() noexcept {
    release();
    m_size = 0;
    m_cap = 0;
    m_local[0] = '\0';
  }
  void swap(String& other) noexcept {
    char tmp[sizeof(m_local)];
    std::memcpy(tmp, m_local, sizeof(tmp));
    std::memcpy(m_local, other.m_local, sizeof(tmp));
    std::memcpy(other.m_local, tmp, sizeof(tmp));
    uint32_t n = m_size, c = m_cap;
    m_size = other.m_size;
    m_cap = other.m_cap;
    other.m_size = n;
    other.m_cap = c;
  }

  size_t find(char c, size_t from = 0) const noexcept {
    return std::string_view(*this).find(c, from);
  }
  size_t find(std::string_view s, size_t from = 0) const noexcept {
    return std::string_view(*this).find(s, from);
  }

  friend bool operator==(const String& a, std::string_view b) noexcept {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), b.size()) == 0;
  }
  friend bool operator==(const String& a, const String& b) noexcept {
    return a == std::string_view(b);
  }
  friend bool operator==(const String& a, const char* b) noexcept {
    return a == std::string_view(b != nullptr ? b : "");
  }
  // Byte-wise (unsigned) order, a prefix first.
  friend bool operator<(const String& a, const String& b) noexcept {
    return std::string_view(a) < std::string_view(b);
  }

 private:
  // Short texts (most member keys) live inside the string itself: no heap block at all.
  static constexpr size_t kLocal = 15;

  bool appendGrowing(const char* s, size_t n);
  // A heap block for at least `n` bytes (and the NUL), holding the first `keep` bytes.
  bool regrow(size_t n, size_t keep);
  void release() noexcept {
    if (m_cap != 0) freeBlock();
  }
  void freeBlock() noexcept;

  union {
    char* m_heap;              // when m_cap != 0
    char m_local[kLocal + 1];  // when m_cap == 0
  };
  uint32_t m_size;
  uint32_t m_cap;  // 0: the text is in m_local
};

}  // namespace quv::Json
