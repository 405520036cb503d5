#include "server/runtime/blocking.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <thread>

namespace quillet::server::runtime {

namespace {

// Enough threads that a few slow disks do not hold up every download.
std::size_t pool_size() {
  // OpenSSL frees a thread's state when the thread ends, but only until its
  // own exit handler has run. Set up here (as its random generator would set
  // it up on first use), that handler is registered before the pool's and
  // so runs after the pool's threads are joined at exit; set up lazily on a
  // pool thread, it would run first and leave their state behind.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

}  // namespace

std::size_t blocking_pool_size() {
  static const std::size_t size = pool_size();
  return size;
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(blocking_pool_size());
  return pool;
}

}  // namespace quillet::server::runtime
