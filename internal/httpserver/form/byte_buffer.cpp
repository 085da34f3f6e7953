/*
 * Owns one malloc'd block that append grows and moves hand over, leaving the source empty and
 * reusable.
 */
#include "internal/httpserver/form/byte_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace stowage::http {

ByteBuffer::ByteBuffer(ByteBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

void ByteBuffer::append(const char* p, size_t n) {
  if (n == 0) return;
  if (cap_ - size_ < n) {
    // Doubling keeps many small appends linear in total: with 4096 bytes full, 10 more ask for
    // 8192, but 10000 more ask for 14096.
    size_t want = std::max({size_ + n, cap_ * 2, size_t{4096}});
    char* grown = static_cast<char*>(std::realloc(data_, want));
    // A failed realloc leaves the old block alone, so the contents survive the throw.
    if (!grown) throw std::bad_alloc();
    data_ = grown;
    cap_ = want;
  }
  std::memcpy(data_ + size_, p, n);
  size_ += n;
}

void ByteBuffer::shrinkToFit() {
  if (size_ == cap_) return;
  // realloc to zero bytes is not portable, so an empty buffer frees its block here.
  if (size_ == 0) return reset();
  if (char* p = static_cast<char*>(std::realloc(data_, size_))) {
    data_ = p;
    cap_ = size_;
  }
}

void ByteBuffer::reset() {
  std::free(data_);
  data_ = nullptr;
  size_ = cap_ = 0;
}

}  // namespace stowage::http
