#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/file_descriptor.hpp"
#include "tests/support/tunnel_client.hpp"
#include "tests/support/tunnel_frames.hpp"

// A public client of the relay at the level of bytes (a TCP connection
// from an address of this machine's choosing, 127.0.0.N, what it sends and
// what it reads back), and a host behind it that answers one path.
namespace quillet::test_support {

// A TCP connection from `source` to the relay on 127.0.0.1:`port`.
inline core::FileDescriptor connect_from(const std::string& source, std::uint16_t port) {
  core::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ADD_FAILURE() << "cannot connect from " << source;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What has arrived on `fd` so far, waiting up to `wait` for the first byte;
// "closed" when the relay closed it without a word.
inline std::string read_some(int fd, std::chrono::milliseconds wait) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return {};
  char buffer[4096];
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string("closed");
}

// Stands in for a host: answers every request for "/probe" (any query)
// with 200 "ok", and leaves every other one open. It must go before the
// tunnel it reads.
class ProbeHost {
 public:
  explicit ProbeHost(TunnelClient& tunnel)
      : thread_([this, &tunnel] {
          while (!stop_) {
            auto frame = next_frame(tunnel, std::chrono::milliseconds(100));
            if (!frame || frame->kind != FrameKind::RequestHead) continue;
            ++heads_;
            const auto head = nlohmann::json::parse(frame->payload, nullptr, false);
            const std::string path = head.is_object() ? head.value("path", "") : std::string();
            {
              std::lock_guard lock(mutex_);
              paths_.push_back(path);
            }
            if (path.substr(0, path.find('?')) != "/probe") continue;
            const std::uint32_t id = frame->request_id;
            tunnel.send(frame_bytes(FrameKind::ResponseHead, id, response_head_payload(200, {{"content-length", "2"}})));
            tunnel.send(frame_bytes(FrameKind::ResponseBody, id, "ok"));
            tunnel.send(frame_bytes(FrameKind::ResponseEnd, id));
          }
        }) {}
  ~ProbeHost() {
    stop_ = true;
    thread_.join();
  }
  int heads() const { return heads_; }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::atomic<bool> stop_{false};
  std::atomic<int> heads_{0};
  std::thread thread_;
};

}  // namespace quillet::test_support
