#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace quillet::server::handlers {

// A buffer of fixed size that an upload reads its body into, mapped from
// the system for itself and given back to it whole when released. Taken
// from the allocator instead, a block this large would, once freed, stay
// with the thread's arena whenever the allocator had raised its mapping
// threshold past it (it does so each time a larger block is given back),
// and every thread that ever served an upload would keep one. Pages are
// touched only as the body fills them, so a small upload costs little.
class UploadBuffer {
 public:
  // nullptr when the system has no memory to map.
  static std::shared_ptr<UploadBuffer> map(std::size_t size);

  UploadBuffer(const UploadBuffer&) = delete;
  UploadBuffer& operator=(const UploadBuffer&) = delete;
  ~UploadBuffer();

  std::span<char> bytes() const { return {data_, size_}; }

 private:
  UploadBuffer(char* data, std::size_t size) : data_(data), size_(size) {}

  char* data_;
  std::size_t size_;
};

}  // namespace quillet::server::handlers
