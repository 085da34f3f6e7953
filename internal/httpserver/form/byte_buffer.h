#pragma once
// A growable byte buffer on malloc/realloc: large blocks grow by remapping
// pages rather than copying them, which a std::string cannot do.
#include <cstddef>
#include <string_view>

namespace stowage::http {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& o) noexcept;
  ByteBuffer& operator=(ByteBuffer&& o) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  // Throws std::bad_alloc when the memory cannot be had.
  void append(const char* p, size_t n);
  // Gives back the capacity beyond the size.
  void shrinkToFit();
  // Empty, with no memory held.
  void reset();
  // Empty, keeping the memory for what comes next.
  void clear() { size_ = 0; }
  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace stowage::http
