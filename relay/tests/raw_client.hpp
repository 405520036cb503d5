#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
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

// A TCP connection from `source` to the relay on 127.0.0.1:`port`; with
// `receive_buffer`, one whose kernel takes only about that much of what the
// relay sends while nothing is read.
inline core::FileDescriptor connect_from(const std::string& source, std::uint16_t port, int receive_buffer = 0) {
  core::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receive_buffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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

// A host at the level of bytes: its upgrade request and every WebSocket
// frame are written here by hand, so that it can break any rule, and the
// relay's frames are read back by hand. Written from RFC 6455, sharing no
// code with the relay's framing.
class RawTunnelHost {
 public:
  // RFC 6455, section 1.3: this key's accept value.
  static constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
  static constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

  // Connects to the relay on 127.0.0.1:`port` from `source` and writes
  // the upgrade request for `target`, then `behind` in the same write.
  RawTunnelHost(std::uint16_t port, std::string_view behind = {}, std::string_view target = "/__tunnel",
                const std::string& source = "127.0.0.1")
      : fd_(connect_from(source, port)) {
    std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: " +
                          std::string(kKey) + "\r\n\r\n";
    request += behind;
    EXPECT_TRUE(send_all(fd_.get(), request));
  }

  // The relay's answer to the upgrade, up to its blank line; empty when
  // none came within `wait`.
  std::string answer(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::size_t end = std::string::npos;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos && fill(wait)) {
    }
    if (end == std::string::npos) return {};
    std::string head = in_.substr(0, end + 4);
    in_.erase(0, end + 4);
    return head;
  }

  // A frame as a client sends it: masked, the length in its shortest form,
  // FIN set unless more fragments of its message follow.
  static std::string masked_frame(int opcode, std::string_view payload, bool fin = true) {
    static constexpr unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
    std::string out(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (payload.size() < 126) {
      out.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
      out.push_back(static_cast<char>(0x80 | 126));
      for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(payload.size() >> shift));
    } else {
      out.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(payload.size() >> shift));
    }
    out.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return out;
  }
  // `payload` as one binary message in fragments of at most `size` bytes.
  static std::string masked_fragments(std::string_view payload, std::size_t size) {
    std::string out;
    std::size_t at = 0;
    do {
      const std::string_view part = payload.substr(at, size);
      at += part.size();
      out += masked_frame(out.empty() ? 0x2 : 0x0, part, at >= payload.size());
    } while (at < payload.size());
    return out;
  }

  bool send(std::string_view bytes) { return send_all(fd_.get(), bytes); }

  struct Frame {
    int opcode = 0;
    std::string payload;
  };
  // The relay's next frame (a server's: unmasked); nothing when the
  // connection ends first or nothing comes within `wait`.
  std::optional<Frame> next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    for (;;) {
      if (in_.size() >= 2) {
        const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(in_[at]); };
        std::size_t length = byte(1) & 0x7F;
        std::size_t head = 2;
        if (length >= 126) {
          const std::size_t bytes = length == 126 ? 2 : 8;
          if (in_.size() >= head + bytes) {
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | byte(head + i);
          }
          head += bytes;
        }
        if (in_.size() >= head && in_.size() - head >= length) {
          Frame frame{byte(0) & 0x0F, in_.substr(head, length)};
          in_.erase(0, head + length);
          return frame;
        }
      }
      if (!fill(wait)) return std::nullopt;
    }
  }

  // The code of the relay's close frame (skipping what comes before it);
  // 1006 when the connection ends without one, as RFC 6455 names that.
  int close_code(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    while (auto frame = next(wait)) {
      if (frame->opcode != 0x8) continue;
      if (frame->payload.size() < 2) return 1005;
      return static_cast<unsigned char>(frame->payload[0]) << 8 | static_cast<unsigned char>(frame->payload[1]);
    }
    return 1006;
  }

 private:
  // Reads what has come; false at the end of the connection or when
  // nothing comes within `wait`.
  bool fill(std::chrono::milliseconds wait) {
    pollfd ready{fd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buffer[16384];
    const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    in_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  core::FileDescriptor fd_;
  std::string in_;
};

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
