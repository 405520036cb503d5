#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/remote_connector.hpp"
#include "server/server_state.hpp"
#include "tests/support/eventually.hpp"

// A relay connector for host-manager tests that need to order relay
// outcomes by hand: each attempt waits until the test answers it, by its
// number (0 for the first attempt), and every connection it hands out
// reports its release. Only for binaries that link quillet_desktop_lib.
namespace quillet::test_support {

class FakeConnector final : public desktop::RemoteConnector {
 public:
  enum class Answer {
    Registered,        // "https://relay.test/h/<number>", its tunnel up
    RegisteredClosed,  // the same, its tunnel already ended
    Failed,            // no public URL, the note kFailedNote, a connection without a link
    NoRuntime,         // no public URL, the note kNoRuntimeNote, no connection at all
  };
  struct Call {
    std::shared_ptr<server::ServerState> server;
    std::string host_name;
  };
  static constexpr const char* kFailedNote = "relay connect failed: refused in this test";
  static constexpr const char* kNoRuntimeNote = "remote runtime: no thread in this test";
  static std::string url_of(std::size_t number) { return "https://relay.test/h/" + std::to_string(number); }

  desktop::RemoteAttempt connect(std::shared_ptr<server::ServerState> server, std::string host_name,
                                 std::function<void()> tunnel_ended) override {
    std::unique_lock lock(shared_->mutex);
    const std::size_t number = calls_.size();
    calls_.push_back({std::move(server), std::move(host_name)});
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [&] { return answer_all_ || answers_.contains(number); });
    const Answer answer = answers_.contains(number) ? answers_.at(number) : *answer_all_;
    switch (answer) {
      case Answer::Registered:
      case Answer::RegisteredClosed: {
        const bool live = answer == Answer::Registered;
        shared_->live[number] = live;
        ++shared_->handed_out;
        if (live) shared_->tunnel_ended[number] = std::move(tunnel_ended);
        lock.unlock();
        // A tunnel that ended before the attempt returned tells so first.
        if (!live && tunnel_ended) tunnel_ended();
        return {url_of(number), "Reachable anywhere via the Quillet relay.",
                std::make_unique<Connection>(shared_, number)};
      }
      case Answer::Failed:
        shared_->live[number] = false;
        ++shared_->handed_out;
        return {"", kFailedNote, std::make_unique<Connection>(shared_, number)};
      case Answer::NoRuntime:
        break;
    }
    return {"", kNoRuntimeNote, nullptr};
  }

  // Lets attempt `number` end with `answer`.
  void answer(std::size_t number, Answer answer) {
    std::lock_guard lock(shared_->mutex);
    answers_[number] = answer;
    shared_->changed.notify_all();
  }
  // Lets every attempt without an answer of its own, now or later, end with `answer`.
  void answer_all(Answer answer) {
    std::lock_guard lock(shared_->mutex);
    answer_all_ = answer;
    shared_->changed.notify_all();
  }
  // True once `count` attempts have begun.
  bool called(std::size_t count, std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, limit, [&] { return calls_.size() >= count; });
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(shared_->mutex);
    return calls_;
  }
  // The relay closes the tunnel of attempt `number`, which tells so as a
  // real tunnel does.
  void end_tunnel(std::size_t number) {
    std::function<void()> ended;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->live[number] = false;
      if (auto found = shared_->tunnel_ended.find(number); found != shared_->tunnel_ended.end()) {
        ended = std::move(found->second);
        shared_->tunnel_ended.erase(found);
      }
    }
    if (ended) ended();
  }
  // The attempt number of a connection this connector handed out.
  static std::optional<std::size_t> number_of(const desktop::RemoteConnection* connection) {
    const auto* ours = dynamic_cast<const Connection*>(connection);
    return ours ? std::optional<std::size_t>(ours->number) : std::nullopt;
  }
  // Connections handed out, and those of them released.
  std::size_t handed_out() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->handed_out;
  }
  std::size_t released() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->released.size();
  }
  bool released(std::size_t number) const {
    std::lock_guard lock(shared_->mutex);
    return shared_->released.contains(number);
  }
  // While held, releasing a connection blocks, as shutting a relay runtime
  // down waits for its threads.
  void hold_releases(bool held) {
    std::lock_guard lock(shared_->mutex);
    shared_->held = held;
    shared_->changed.notify_all();
  }

 private:
  // What the connections share with the connector; they may outlive it.
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    std::map<std::size_t, bool> live;
    std::map<std::size_t, std::function<void()>> tunnel_ended;
    std::size_t handed_out = 0;
    std::set<std::size_t> released;
  };
  struct Connection final : desktop::RemoteConnection {
    Connection(std::shared_ptr<Shared> shared, std::size_t number) : shared(std::move(shared)), number(number) {}
    ~Connection() override {
      std::unique_lock lock(shared->mutex);
      shared->changed.wait(lock, [&] { return !shared->held; });
      shared->released.insert(number);
    }
    bool tunnel_live() const override {
      std::lock_guard lock(shared->mutex);
      return shared->live.at(number);
    }
    std::shared_ptr<Shared> shared;
    std::size_t number;
  };

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<Call> calls_;  // guarded by shared_->mutex
  std::map<std::size_t, Answer> answers_;
  std::optional<Answer> answer_all_;
};

}  // namespace quillet::test_support
