#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brenmoor::platform {

// Text composed in caller-provided storage, for code that runs inside a
// signal handler: no allocation, no locale, no lock. Text that does not fit
// is cut off; the buffer always stays NUL-terminated.
class TextBuffer {
 public:
  TextBuffer(char* storage, std::size_t capacity) : data_(storage), capacity_(capacity) {
    if (capacity_ > 0) data_[0] = '\0';
  }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  TextBuffer& Append(std::string_view text) {
    for (char c : text) Append(c);
    return *this;
  }

  TextBuffer& Append(char c) {
    if (size_ + 1 < capacity_) {
      data_[size_++] = c;
      data_[size_] = '\0';
    } else {
      truncated_ = true;
    }
    return *this;
  }

  // Decimal, at least `min_digits` digits (zero-padded).
  TextBuffer& AppendUnsigned(std::uint64_t value, int min_digits = 1) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && count < 24);
    while (count < min_digits && count < 24) digits[count++] = '0';
    while (count > 0) Append(digits[--count]);
    return *this;
  }

  TextBuffer& AppendSigned(std::int64_t value) {
    if (value < 0) {
      Append('-');
      return AppendUnsigned(static_cast<std::uint64_t>(-(value + 1)) + 1);
    }
    return AppendUnsigned(static_cast<std::uint64_t>(value));
  }

  // Hexadecimal without prefix, at least `min_digits` digits (zero-padded).
  TextBuffer& AppendHex(std::uint64_t value, int min_digits = 1, bool upper_case = false) {
    const char* alphabet = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[16];
    int count = 0;
    do {
      digits[count++] = alphabet[value & 0xF];
      value >>= 4;
    } while (value != 0 && count < 16);
    while (count < min_digits && count < 16) digits[count++] = '0';
    while (count > 0) Append(digits[--count]);
    return *this;
  }

  void Clear() {
    size_ = 0;
    truncated_ = false;
    if (capacity_ > 0) data_[0] = '\0';
  }

  const char* c_str() const { return data_; }
  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool truncated() const { return truncated_; }

 private:
  char* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool truncated_ = false;
};

// A TextBuffer that carries its own storage.
template <std::size_t Capacity>
class FixedText : public TextBuffer {
 public:
  FixedText() : TextBuffer(storage_, Capacity) {}

 private:
  char storage_[Capacity];
};

}  // namespace brenmoor::platform
