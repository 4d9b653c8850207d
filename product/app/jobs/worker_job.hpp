// The protocol every background job follows: the UI keeps a WorkerJob; the worker thread gets
// the sending end of its channel, the shared progress record and the cancel flag; one message
// comes back when the work is over; a channel that disconnects without one stands for the
// job's stopped text.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/jobs/channel.hpp"

namespace quimbo::app {

// A worker's one message: its result, or an error text.
template <class Msg>
using JobMessage = std::expected<Msg, std::string>;

// Reaches the GUI toolkit's repaint request from any thread; empty does nothing.
struct GuiHandle {
  std::function<void()> repaint;
  void request_repaint() const {
    if (repaint) repaint();
  }
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Ends the program with `what` (a lock's name) as its message.
[[noreturn]] inline void fatal_error(const char* what) {
  std::fprintf(stderr, "quimbo: fatal error: %s\n", what);
  std::abort();
}

// A progress record behind a named mutex. Each side holds the mutex only to copy or replace
// the record. A holder that fails while holding it leaves it poisoned; the next use is then a
// fatal error named after the lock.
template <class T>
class LockedRecord {
 public:
  LockedRecord(const char* name, T initial) : name_(name), value_(std::move(initial)) {}

  void set(T value) {
    std::lock_guard lock(mutex_);
    check();
    try {
      value_ = std::move(value);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  T get() const {
    std::lock_guard lock(mutex_);
    check();
    try {
      return value_;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  const char* name() const { return name_; }
  // What a holder that failed mid-way leaves behind (for tests of the fatal path).
  void poison_for_test() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  void check() const {
    if (poisoned_) fatal_error(name_);
  }
  const char* name_;
  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  T value_;
};

// The UI side of one running worker.
template <class Msg, class Progress>
struct WorkerJob {
  ChannelReceiver<JobMessage<Msg>> results;
  std::shared_ptr<Progress> progress;
  CancelFlag cancel;
  const char* stopped_text = "";
  bool cancel_requested = false;

  // One receive that does not wait: nothing while the worker runs; its message, or the stopped
  // text when the worker ended without one. After a result the job is over.
  std::optional<JobMessage<Msg>> poll() {
    std::optional<JobMessage<Msg>> message;
    switch (results.try_recv(message)) {
      case Received::Message: return message;
      case Received::Empty: return std::nullopt;
      case Received::Disconnected: break;
    }
    return JobMessage<Msg>(std::unexpected(std::string(stopped_text)));
  }
  void request_cancel() {
    cancel->store(true, std::memory_order_relaxed);
    cancel_requested = true;
  }
};

// The worker's ends of a new job.
template <class Msg, class Progress>
struct WorkerEnds {
  ChannelSender<JobMessage<Msg>> results;
  std::shared_ptr<Progress> progress;
  CancelFlag cancel;
};

template <class Msg, class Progress>
std::pair<WorkerJob<Msg, Progress>, WorkerEnds<Msg, Progress>> make_job(
    std::shared_ptr<Progress> progress, const char* stopped_text) {
  auto [tx, rx] = make_channel<JobMessage<Msg>>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  WorkerJob<Msg, Progress> job{std::move(rx), progress, cancel, stopped_text, false};
  WorkerEnds<Msg, Progress> ends{std::move(tx), std::move(progress), std::move(cancel)};
  return {std::move(job), std::move(ends)};
}

// The count of workers still running, which the process waits on (bounded) at exit: a worker
// must not outlive the static state of the libraries it computes with.
void note_worker_started();
void note_worker_finished();

// Runs `body` on a new thread that nothing joins. `body` owns the request and sends the
// worker's message itself. Whatever it throws is caught here, at the top of the thread, and
// sent as the error text "{stopped_text}: {what}", so a failing worker reports instead of
// ending the program. A worker that already sent its message keeps it: the UI reads only the
// first message of a job.
template <class Msg, class Request>
void start_worker(Request request, ChannelSender<JobMessage<Msg>> Request::*results,
                  const char* stopped_text, const GuiHandle& gui,
                  void (*body)(Request)) {
  // A second sender on the same channel, kept for the failure report; it is closed when the
  // thread ends, so the channel still disconnects once the worker is gone.
  auto failure_tx = (request.*results).share();
  auto run = [request = std::move(request), failure_tx = std::move(failure_tx), stopped_text, gui,
              body]() mutable {
    try {
      body(std::move(request));
    } catch (const std::exception& e) {
      failure_tx.send(std::unexpected(std::string(stopped_text) + ": " + e.what()));
      gui.request_repaint();
    } catch (...) {
      failure_tx.send(std::unexpected(std::string(stopped_text) + ": unknown failure"));
      gui.request_repaint();
    }
  };
  // The worker counts as finished only once the request and everything it owns are gone.
  auto task = [run = std::make_unique<decltype(run)>(std::move(run))]() mutable {
    (*run)();
    run.reset();
    note_worker_finished();
  };
  note_worker_started();
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    note_worker_finished();
    // No thread could be started: the request and both senders are gone with it, so the
    // job's next poll reports its stopped text.
  }
}

}  // namespace quimbo::app
