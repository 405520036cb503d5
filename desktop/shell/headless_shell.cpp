/*
 * Imitates a desktop shell with one worker thread that runs posted work in order. Dialog calls are
 * recorded, take the next scripted step at once and deliver their answer through the queue. One
 * mutex guards the queue, the script, the clipboard and the recorded events; posted work and the
 * observer run with it released, so they may call back into the shell.
 */
#include "desktop/shell/headless_shell.hpp"

#include <cassert>
#include <future>

namespace quillet::desktop::shell {

namespace {

std::string_view step_name(DialogStep::Kind kind) {
  switch (kind) {
    case DialogStep::Kind::PickFolder:
      return "pick_folder";
    case DialogStep::Kind::Ask:
      return "ask";
    case DialogStep::Kind::Message:
      return "message";
  }
  return "?";
}

}  // namespace

// main_ is the last member declared, so the thread starts only after the mutex, the queue and the
// script exist.
HeadlessShell::HeadlessShell(std::vector<DialogStep> script)
    : script_(script.begin(), script.end()), main_([this] { run_main(); }) {}

HeadlessShell::~HeadlessShell() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  main_.join();
}

void HeadlessShell::run_main() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
      // Tested instead of ending_, so work still queued at destruction runs first: with three
      // items left, all three run before the thread returns.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

void HeadlessShell::post_to_main(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void HeadlessShell::drain() {
  // The main thread would wait here for an item that only it can run.
  assert(!on_main_thread());
  std::promise<void> reached;
  // The queue is first in, first out, so this marker runs after everything posted earlier.
  post_to_main([&reached] { reached.set_value(); });
  reached.get_future().wait();
}

void HeadlessShell::record(ShellEvent event) {
  std::function<void(const ShellEvent&)> observer;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    // Copied under the lock and called after it, since an observer that calls events() would
    // otherwise lock the same mutex twice.
    observer = observer_;
  }
  if (observer) observer(event);
}

// A step is used up only when its kind matches. If the script holds one Ask and a folder dialog
// opens, that dialog fails, and a later ask still gets the answer.
std::expected<DialogStep, std::string> HeadlessShell::next_step(DialogStep::Kind kind, std::string_view title) {
  std::lock_guard lock(mutex_);
  if (script_.empty()) {
    return std::unexpected("dialog script: no answer left for " + std::string(step_name(kind)) + " \"" +
                           std::string(title) + "\"");
  }
  if (script_.front().kind != kind) {
    return std::unexpected("dialog script: expected " + std::string(step_name(script_.front().kind)) +
                           ", the page opened " + std::string(step_name(kind)));
  }
  DialogStep step = std::move(script_.front());
  script_.pop_front();
  return step;
}

std::expected<void, std::string> HeadlessShell::open_uri(const std::string& uri) {
  {
    std::lock_guard lock(mutex_);
    // A forced failure returns before record, so the address does not appear among the events.
    if (open_uri_error_) return std::unexpected(*open_uri_error_);
  }
  record({"open_uri", uri});
  return {};
}

void HeadlessShell::pick_folder(
    std::string title,
    std::function<void(std::expected<std::optional<std::filesystem::path>, std::string>)> done) {
  record({"dialog", "pick_folder: " + title});
  // The step is taken at the call, not when the posted work runs, so answers follow the order in
  // which dialogs are opened. Even an error reaches `done` through the queue.
  auto step = next_step(DialogStep::Kind::PickFolder, title);
  post_to_main([step = std::move(step), done = std::move(done)]() mutable {
    if (!step) return done(std::unexpected(std::move(step.error())));
    std::optional<std::filesystem::path> folder;
    // A step without a folder passes on an empty optional, which is a cancel and not an error.
    if (step->folder) folder = *step->folder;
    done(std::move(folder));
  });
}

void HeadlessShell::ask(MessageBox question, std::function<void(std::expected<bool, std::string>)> done) {
  record({"dialog", "ask: " + question.title});
  auto step = next_step(DialogStep::Kind::Ask, question.title);
  post_to_main([step = std::move(step), done = std::move(done)]() mutable {
    if (!step) return done(std::unexpected(std::move(step.error())));
    done(step->yes);
  });
}

void HeadlessShell::show_message(MessageBox message, std::function<void(std::expected<void, std::string>)> done) {
  record({"dialog", "message: " + message.title});
  auto step = next_step(DialogStep::Kind::Message, message.title);
  post_to_main([step = std::move(step), done = std::move(done)]() mutable {
    if (!step) return done(std::unexpected(std::move(step.error())));
    done({});
  });
}

std::expected<void, std::string> HeadlessShell::write_clipboard(const std::string& text) {
  {
    // This scope releases the mutex before record locks it again.
    std::lock_guard lock(mutex_);
    clipboard_ = text;
  }
  record({"clipboard", text});
  return {};
}

std::expected<std::optional<std::string>, std::string> HeadlessShell::read_clipboard() {
  std::lock_guard lock(mutex_);
  // Empty until the first write_clipboard, which tells "nothing written" apart from an empty text.
  return clipboard_;
}

void HeadlessShell::notify(const std::string& title, const std::string& body) {
  record({"notification", title + "\n" + body});
}

void HeadlessShell::fail_open_uri(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  open_uri_error_ = std::move(error);
}

void HeadlessShell::on_event(std::function<void(const ShellEvent&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// Returns a copy, so the caller can read it while other threads go on recording.
std::vector<ShellEvent> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace quillet::desktop::shell
