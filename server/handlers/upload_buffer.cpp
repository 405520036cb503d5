/*
 * Maps private anonymous pages and unmaps them once the last shared owner lets go.
 */
#include "server/handlers/upload_buffer.hpp"

#include <sys/mman.h>

namespace quillet::server::handlers {

std::shared_ptr<UploadBuffer> UploadBuffer::map(std::size_t size) {
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, not null.
  if (mapped == MAP_FAILED) return nullptr;
  // std::make_shared could not call the private constructor.
  return std::shared_ptr<UploadBuffer>(new UploadBuffer(static_cast<char*>(mapped), size));
}

UploadBuffer::~UploadBuffer() { ::munmap(data_, size_); }

}  // namespace quillet::server::handlers
