#include "server/blocking.hpp"

#include <algorithm>
#include <thread>

namespace quillet::server {

boost::asio::thread_pool& blocking_pool() {
  // Enough threads that a few slow disks do not hold up every download.
  static boost::asio::thread_pool pool(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace quillet::server
