#include "tests/support/network_namespace.hpp"

#include <fcntl.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/support/subprocess.hpp"

namespace quillet::test_support {

namespace {

// Runs ip(8) with `args` on the calling thread's namespace.
std::expected<void, std::string> run_ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::string command;
  for (const auto& arg : args) command += (command.empty() ? "" : " ") + arg;
  auto child = ChildProcess::spawn(args);
  if (!child) return std::unexpected(command + ": " + child.error());
  auto code = child->wait(std::chrono::seconds(10));
  if (!code || *code != 0) return std::unexpected(command + " failed");
  return {};
}

// "net.ipv6.ip_nonlocal_bind=1": /proc/sys/net is the calling thread's
// namespace's.
std::expected<void, std::string> set_sysctl(const std::string& setting) {
  const auto equals = setting.find('=');
  std::string path = "/proc/sys/" + setting.substr(0, equals);
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  std::ofstream file(path);
  file << setting.substr(equals + 1);
  file.close();
  if (!file) return std::unexpected("cannot set " + setting);
  return {};
}

}  // namespace

std::expected<NetworkNamespace, std::string> NetworkNamespace::make(
    const std::vector<std::vector<std::string>>& ip_commands, const std::vector<std::string>& sysctls) {
  std::expected<NetworkNamespace, std::string> made = std::unexpected(std::string("not made"));
  // A thread of its own enters the new namespace and ends there, so this
  // thread stays where it is.
  std::thread maker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      made = std::unexpected(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
      return;
    }
    core::FileDescriptor fd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!fd) {
      made = std::unexpected(std::string("cannot open the new namespace: ") + std::strerror(errno));
      return;
    }
    if (auto up = run_ip({"link", "set", "lo", "up"}); !up) {
      made = std::unexpected(up.error());
      return;
    }
    for (const auto& command : ip_commands) {
      if (auto done = run_ip(command); !done) {
        made = std::unexpected(done.error());
        return;
      }
    }
    for (const auto& setting : sysctls) {
      if (auto done = set_sysctl(setting); !done) {
        made = std::unexpected(done.error());
        return;
      }
    }
    made = NetworkNamespace(std::move(fd));
  });
  maker.join();
  return made;
}

void NetworkNamespace::run(const std::function<void()>& work) const {
  std::thread inside([&] {
    if (::setns(fd_.get(), CLONE_NEWNET) != 0) {
      // Work run anywhere else would reach the machine's own networks.
      std::fprintf(stderr, "setns: %s\n", std::strerror(errno));
      std::abort();
    }
    work();
  });
  inside.join();
}

std::expected<void, std::string> NetworkNamespace::ip(const std::vector<std::string>& args) const {
  std::expected<void, std::string> done;
  run([&] { done = run_ip(args); });
  return done;
}

std::expected<NetworkNamespace, std::string> make_ipv6_lines_namespace() {
  return NetworkNamespace::make({{"-6", "route", "add", "local", "2001:db8::/32", "dev", "lo"}},
                                {"net.ipv6.ip_nonlocal_bind=1"});
}

}  // namespace quillet::test_support
