#include "tests/support/relay_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/beast/core/detail/base64.hpp>

#include "tests/support/file_contents.hpp"

namespace quillet::test_support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path peer_script(std::string_view name = "relay-peer.mjs") {
  const char* source = std::getenv("QUILLET_SOURCE_DIR");
  return fs::path(source != nullptr ? source : ".") / "tests" / "peers" / "relay-peer" / name;
}

std::expected<void, std::string> openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = run_process(argv);
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_code != 0) return std::unexpected("openssl " + args.front() + " failed");
  return {};
}

}  // namespace

std::expected<TestCertificates, std::string> make_test_certificates(const fs::path& dir) {
  TestCertificates made{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  const std::string ca_key = (dir / "ca-key.pem").string();
  const std::string request = (dir / "server.csr").string();
  const std::string extensions = (dir / "server.ext").string();
  write_file(extensions, "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=Quillet Test CA",
            "-keyout", ca_key, "-out", made.ca_cert.string()},
           {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost", "-keyout",
            made.server_key.string(), "-out", request},
           {"x509", "-req", "-in", request, "-CA", made.ca_cert.string(), "-CAkey", ca_key, "-CAcreateserial",
            "-days", "2", "-extfile", extensions, "-out", made.server_cert.string()}}) {
    if (auto done = openssl(step); !done) return std::unexpected(done.error());
  }
  return made;
}

std::expected<RelayPeer, std::string> RelayPeer::start(const std::optional<TestCertificates>& tls,
                                                       const std::optional<fs::path>& log_file) {
  const fs::path script = peer_script();
  if (!fs::exists(script.parent_path() / "node_modules" / "ws")) {
    return std::unexpected("the relay peer's packages are missing: run scripts/install-deps");
  }
  std::vector<std::string> argv{"node", script.string()};
  if (tls) argv.insert(argv.end(), {"--tls", tls->server_cert.string(), tls->server_key.string()});
  auto child = ChildProcess::spawn(argv, log_file);
  if (!child) return std::unexpected(child.error());
  RelayPeer peer(std::move(*child));
  peer.tls_ = tls.has_value();
  auto line = peer.child_.read_line(kWait);
  if (!line) return std::unexpected("relay peer did not start: " + line.error());
  nlohmann::json ready;
  try {
    ready = nlohmann::json::parse(*line);
    peer.ws_port_ = ready.at("ws_port").get<std::uint16_t>();
    peer.http_port_ = ready.at("http_port").get<std::uint16_t>();
  } catch (const std::exception&) {
    return std::unexpected("relay peer's ready line: " + *line);
  }

  peer.control_ = core::FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(ready.at("control_port").get<std::uint16_t>());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(peer.control_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(std::string("cannot reach the relay peer's control port: ") + std::strerror(errno));
  }
  return peer;
}

std::expected<HostPeerRun, std::string> run_host_peer(const std::string& tunnel_url, const std::string& send,
                                                      const std::optional<fs::path>& ca_file) {
  const fs::path script = peer_script("host-peer.mjs");
  if (!fs::exists(script.parent_path() / "node_modules" / "ws")) {
    return std::unexpected("the relay peer's packages are missing: run scripts/install-deps");
  }
  std::vector<std::string> argv{"node", script.string(), tunnel_url, send};
  if (ca_file) argv.insert(argv.end(), {"--ca", ca_file->string()});
  auto child = ChildProcess::spawn(argv);
  if (!child) return std::unexpected(child.error());
  HostPeerRun run;
  for (;;) {
    auto line = child->read_line(RelayPeer::kWait);
    if (!line) return std::unexpected("the host peer ended without a close: " + line.error());
    const auto event = nlohmann::json::parse(*line, nullptr, false);
    const std::string name = event.is_object() ? event.value("event", "") : "";
    if (name == "registered") run.registered = true;
    if (name == "close") {
      run.close_code = event.value("code", 0);
      break;
    }
  }
  if (auto exited = child->wait(RelayPeer::kWait); !exited) return std::unexpected(exited.error());
  return run;
}

std::string RelayPeer::ws_url(std::string_view path) const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(ws_port_) + std::string(path);
}

std::string RelayPeer::http_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}

bool RelayPeer::read_event(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
      const std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      events_.push_back(nlohmann::json::parse(line, nullptr, false));
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    pollfd waiting{control_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[65536];
    const ssize_t got = ::read(control_.get(), buffer, sizeof buffer);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

std::expected<void, std::string> RelayPeer::command(const nlohmann::json& command) {
  const std::string line = command.dump() + "\n";
  if (::send(control_.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return std::unexpected("cannot send to the relay peer");
  }
  const std::string name = command.at("cmd").get<std::string>();
  const auto answer = wait_for([&](const Event& event) {
    const std::string kind = event.value("event", "");
    return (kind == "ok" || kind == "error") && event.value("cmd", "") == name;
  });
  if (!answer) return std::unexpected("the relay peer did not answer " + line);
  if (answer->at("event") == "error") return std::unexpected(answer->value("text", "") + ": " + line);
  return {};
}

std::expected<void, std::string> RelayPeer::send_frame(std::uint8_t kind, std::uint32_t id, std::string_view payload) {
  return command({{"cmd", "frame"}, {"kind", kind}, {"id", id}, {"payload", base64(payload)}});
}

std::optional<RelayPeer::Event> RelayPeer::wait_for(const std::function<bool(const Event&)>& matches,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t checked = 0;
  for (;;) {
    for (; checked < events_.size(); ++checked) {
      if (matches(events_[checked])) {
        Event found = std::move(events_[checked]);
        events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(checked));
        return found;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0 || !read_event(left)) return std::nullopt;
  }
}

std::optional<RelayPeer::Event> RelayPeer::wait_for(std::string_view name, std::chrono::milliseconds timeout) {
  return wait_for([&](const Event& event) { return event.value("event", "") == name; }, timeout);
}

std::deque<RelayPeer::Event> RelayPeer::drain(std::chrono::milliseconds settle) {
  const auto deadline = Clock::now() + settle;
  while (read_event(std::max(std::chrono::milliseconds(0),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())))) {
  }
  return std::exchange(events_, {});
}

std::string RelayPeer::payload(const Event& frame) { return unbase64(frame.value("payload", "")); }

std::string RelayPeer::base64(std::string_view bytes) {
  namespace b64 = boost::beast::detail::base64;
  std::string text(b64::encoded_size(bytes.size()), '\0');
  text.resize(b64::encode(text.data(), bytes.data(), bytes.size()));
  return text;
}

std::string RelayPeer::unbase64(std::string_view text) {
  namespace b64 = boost::beast::detail::base64;
  std::string bytes(b64::decoded_size(text.size()), '\0');
  bytes.resize(b64::decode(bytes.data(), text.data(), text.size()).first);
  return bytes;
}

std::optional<RelayPeer::Event> wait_frame(RelayPeer& peer, std::uint8_t kind, std::optional<std::uint32_t> id,
                                           std::chrono::milliseconds timeout) {
  return peer.wait_for(
      [&](const RelayPeer::Event& event) {
        return event.value("event", "") == "frame" && event.value("kind", -1) == kind &&
               (!id || event.value("id", std::uint64_t{0}) == *id);
      },
      timeout);
}

std::vector<SeenFrame> frames_seen(RelayPeer& peer, std::chrono::milliseconds settle) {
  std::vector<SeenFrame> seen;
  for (const auto& event : peer.drain(settle)) {
    if (event.value("event", "") != "frame") continue;
    seen.push_back({event.value("kind", std::uint8_t{0}), event.value("id", std::uint32_t{0}),
                    RelayPeer::payload(event)});
  }
  return seen;
}

}  // namespace quillet::test_support
