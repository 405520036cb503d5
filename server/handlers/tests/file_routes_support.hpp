/*
 * Lets route tests reach the handlers in two ways. FileHost builds one ServerState over two
 * TempTree folders, makes a LAN and a tunnel router from it, and runs requests through either of
 * them directly, with no socket. LanServer takes a router, serves it on a loopback port from its
 * own threads and returns once a connection succeeds, so curl can use its URLs at once.
 * ChildProcess runs curl and gathers its output through a pipe. Folders, threads and child
 * processes are released by destructors, so a test needs no cleanup of its own.
 */
#pragma once

// What the file and event route tests share: real folder trees in temporary
// folders, a host whose shares live in them, a LAN listener on 127.0.0.1,
// and child processes (curl) started with an argument vector.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "server/handlers/router.hpp"
#include "server/handlers/router_state.hpp"
#include "server/http/lan_listener.hpp"
#include "server/http/tests/test_support.hpp"
#include "server/server_state.hpp"

// POSIX leaves this declaration to the program; posix_spawnp gets it below so that the child
// inherits the environment of the test.
extern char** environ;

namespace quillet::server::handlers::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::testing::Answer;

inline constexpr std::string_view kPin = "123456";
inline constexpr std::string_view kMoviesId = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
inline constexpr std::string_view kMusicId = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

// A folder of its own under the temporary folder, in canonical form,
// removed with everything in it at the end.
class TempTree {
 public:
  // mkdtemp replaces the X's inside the string it is given, hence the mutable copy. fs::canonical
  // needs an existing path, so it comes second; it resolves links in the temporary folder's own
  // path, which would otherwise differ from paths that have been resolved.
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "quillet-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = fs::canonical(pattern);
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor. Links are
  // removed as links, so what they point at outside the tree stays.
  ~TempTree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // A copy would remove the same folder a second time, while the other object still uses it.
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const fs::path& root() const { return root_; }
  // `relative` must not begin with a slash: the / of fs::path lets an absolute right side replace
  // the root. Nothing is created or checked here.
  fs::path path(std::string_view relative) const { return root_ / relative; }

  // Writes a file, making the folders above it.
  fs::path write(std::string_view relative, std::string_view content = {}) const {
    const fs::path file = path(relative);
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before its path is returned. An existing file is truncated.
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  fs::path folder(std::string_view relative) const {
    fs::create_directories(path(relative));
    return path(relative);
  }
  // The target is stored as given and need not exist, so dangling links and links leading out of
  // the tree can be made. The folder that holds the link must already be there.
  void link(const fs::path& target, std::string_view relative) const {
    fs::create_symlink(target, path(relative));
  }
  // A missing file reads as an empty string, the same as an empty one.
  std::string read(std::string_view relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  fs::path root_;
};

// Bytes that are not one repeated letter, so that a misplaced piece shows.
inline std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  // The first term repeats after 251 bytes, and i / 4096 shifts it by one for each further block
  // of 4096. Byte 1 is 7919 % 251 = 138; byte 4096 is 248, where the first term alone would give
  // 247.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 4096) % 251);
  return bytes;
}

// Percent-encodes everything but the unreserved characters.
inline std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // A plain char may be negative, which std::isalnum does not accept and which would spoil the
    // shift below. Byte 0xC3 gives 12 and 3, so "%C3"; a slash becomes "%2F".
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// Both parts are joined as they are, so `rest` brings its own leading slash and any encoding it
// needs.
inline std::string share_target(std::string_view share_id, std::string_view rest) {
  return "/api/v1/shares/" + std::string(share_id) + std::string(rest);
}

// `rest` with "?path=" and the encoded path.
inline std::string path_target(std::string_view share_id, std::string_view rest, std::string_view path) {
  // `rest` must not hold a query already. The path "a b/c" ends the target as "?path=a%20b%2Fc".
  return share_target(share_id, rest) + "?path=" + url_encode(path);
}

// A host whose shares are real folders: "Movies" (local, writable) and
// "Music" (remote, read-only). The host PIN is kPin.
class FileHost {
 public:
  explicit FileHost(bool pairing_required = true) {
    ServerInfo info{"host", "00000000-0000-4000-8000-000000000000", "0.1.0", std::string(kPin),
                    pairing_required};
    std::vector<Share> shares{Share{std::string(kMoviesId), "Movies", "movies", movies_.root(), std::nullopt,
                                    core::ShareMode::Local, false},
                              Share{std::string(kMusicId), "Music", "music", music_.root(), std::nullopt,
                                    core::ShareMode::Remote, true}};
    state_ = ServerState::create(std::move(info), std::move(shares));
    lan_ = build_router(state_, Exposure::Lan);
    tunnel_ = build_router(state_, Exposure::Tunnel);
  }

  ServerState& state() { return *state_; }
  const std::shared_ptr<ServerState>& state_handle() const { return state_; }
  const TempTree& movies() const { return movies_; }
  const TempTree& music() const { return music_; }
  const http::Router& lan() const { return lan_; }

  // The bearer token of a new client of `share_id`.
  std::string pair(std::string_view share_id, std::string_view name) {
    // Creates the client in the state directly, without a pairing request or the PIN, and with a
    // fixed time instead of the clock.
    return state_->create_client(share_id, name, "2025-03-01T09:15:02Z");
  }
  static http::Headers bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

  Answer call(std::string method, std::string target, http::Headers headers = {}, std::string body = {},
              Exposure exposure = Exposure::Lan) const {
    http::Request request = http::testing::make_request(std::move(method), std::move(target),
                                                        std::move(headers), std::move(body));
    // No connection exists to take a peer from, so a LAN request gets a made-up loopback one. A
    // tunnel request keeps what make_request left there.
    if (exposure == Exposure::Lan)
      request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 50000);
    return http::testing::call(exposure == Exposure::Lan ? lan_ : tunnel_, std::move(request));
  }
  Answer json(std::string method, std::string target, std::string body, http::Headers headers = {},
              Exposure exposure = Exposure::Lan) const {
    // `headers` is the method's own copy, so the caller's set is not changed.
    headers.add("content-type", "application/json");
    return call(std::move(method), std::move(target), std::move(headers), std::move(body), exposure);
  }

  // The activity log, oldest first.
  std::vector<ActivityEvent> activity() const {
    // Held in a local because both reverse iterators must come from the same container.
    auto events = state_->recent_activity();
    return {events.rbegin(), events.rend()};
  }

 private:
  // Declared before the state and the routers, so the folders exist when the constructor body asks
  // for their roots and are removed only after the others are gone.
  TempTree movies_;
  TempTree music_;
  std::shared_ptr<ServerState> state_;
  // Empty routers to start with: the real ones need state_, which the constructor body makes first
  // and then assigns over these.
  http::Router lan_ = http::RouterBuilder().build();
  http::Router tunnel_ = http::RouterBuilder().build();
};

// Port 0 lets the system pick an unused port. The probe closes on return, which frees the number
// for the server to bind.
inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

// serve_lan of `router` on 127.0.0.1, on two threads; shut down gracefully
// when destroyed.
class LanServer {
 public:
  explicit LanServer(http::Router router) : port_(free_port()), guard_(io_.get_executor()) {
    auto [sender, signal] = http::make_shutdown_channel();
    sender_.emplace(std::move(sender));
    const boost::asio::ip::tcp::endpoint address(boost::asio::ip::address_v4::loopback(), port_);
    // The coroutine is only queued here and starts when the threads below run io_. Its result
    // lands in done_, which the destructor waits for.
    done_ = boost::asio::co_spawn(io_, http::serve_lan(std::move(router), address, std::move(signal), "Lan"),
                                  boost::asio::use_future);
    for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
    wait_until_listening();
  }
  // The order matters: the threads must still run io_ while serve_lan winds down, so the guard is
  // dropped only after the wait. If ten seconds are not enough, stop() makes run() return anyway,
  // and the joins keep std::thread from terminating the program.
  ~LanServer() {
    sender_->send();
    done_.wait_for(10s);
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  // The threads hold `this`, so the object must stay where it is.
  LanServer(const LanServer&) = delete;
  LanServer& operator=(const LanServer&) = delete;

  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }

 private:
  // Tries a real connection every 10 ms, with a new socket each time, for up to five seconds. The
  // server therefore sees one connection without a request before the test's own.
  void wait_until_listening() const {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect({boost::asio::ip::address_v4::loopback(), port_}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the listener did not come up";
  }

  std::uint16_t port_;
  boost::asio::io_context io_;
  // Keeps io_.run() from returning while no work is pending. It takes its executor from io_ and so
  // must be declared after it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::optional<http::ShutdownSender> sender_;
  std::future<std::expected<void, std::error_code>> done_;
  std::array<std::thread, 2> threads_;
};

// A child process started with an argument vector (no shell), its standard
// output readable through a pipe. Killed and reaped when destroyed.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& args) {
    int fds[2];
    // O_CLOEXEC closes both original ends in the child; the copy that dup2 puts on standard output
    // lacks the flag and stays open. Standard error is not redirected.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // These pointers lead into `args`, which must stay unchanged until the spawn returns and must
    // hold at least the program name.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "could not start " << args[0];
      // The other methods take a pid_ of zero or less to mean that there is no child to signal or
      // reap.
      pid_ = -1;
    }
    // The parent's copy of the write end goes too, or reading would never meet the end of the
    // output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~ChildProcess() {
    // After wait() pid_ is -1, so a number the system may have given to another process is not
    // signalled.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads until `text` has appeared in the output or `limit` has passed;
  // answers whether it did.
  bool read_until(std::string_view text, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // The deadline is fixed, so each pass waits only for what remains of it. End of output also
      // answers false.
      if (left <= 0ms || !read_some(left)) return false;
    }
    return true;
  }
  // Everything up to the end of the output, then the exit code.
  int finish() {
    // Reading comes before waiting, since a child facing a full pipe would block and not exit. The
    // 60 seconds limit each silence, not the whole run.
    while (read_some(60s)) {
    }
    return wait();
  }
  void terminate() const {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  int wait() {
    // Repeated calls return the remembered code. It is -1 for a child that never started or was
    // ended by a signal.
    if (pid_ <= 0) return exit_code_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }
  const std::string& output() const { return output_; }

 private:
  bool read_some(std::chrono::milliseconds limit) {
    pollfd poll_fd{out_, POLLIN, 0};
    // A closed write end also counts as ready; read then returns 0, which ends the loops of the
    // callers.
    if (::poll(&poll_fd, 1, static_cast<int>(limit.count())) <= 0) return false;
    std::array<char, 65536> chunk;
    const ssize_t n = ::read(out_, chunk.data(), chunk.size());
    if (n <= 0) return false;
    output_.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int exit_code_ = -1;
  std::string output_;
};

struct CurlResult {
  int exit_code = -1;
  std::string output;
};

// curl with `args` (quiet, errors on stderr); waits for it to end.
inline CurlResult curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS"});
  ChildProcess child(args);
  // Must run before output() is read, as it does the collecting.
  const int code = child.finish();
  return {code, child.output()};
}

}  // namespace quillet::server::handlers::testing
