/*
 * Serves one bus connection on one thread, which alternates between posted tasks, pending bus
 * messages and a poll on the connection and an eventfd. Other threads reach it through the task
 * list, guarded by a mutex, and the atomic stop flag; a wake follows either, so a sleeping poll
 * returns.
 */
#include "desktop/bus_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>

#include <sdbus-c++/Error.h>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace corvane::desktop {
namespace {
const log::Target kLog{"corvane::desktop::bus"};
}

BusLoop::BusLoop(std::unique_ptr<sdbus::IConnection> connection)
    : connection_(std::move(connection)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

BusLoop::~BusLoop() {
  stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Result<void> BusLoop::start(std::string thread_name, std::function<void(const std::string&)> on_lost) {
  if (wake_fd_ < 0) return std::unexpected(errno_error("eventfd"));
  on_lost_ = std::move(on_lost);
  auto thread = spawn_thread(std::move(thread_name), [this] { run(); });
  if (!thread) return std::unexpected(std::move(thread.error()));
  thread_ = std::move(*thread);
  return {};
}

void BusLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(tasks_mutex_);
    if (ended_) return;  // nobody would run it
    tasks_.push_back(std::move(task));
  }
  wake();
}

void BusLoop::stop() {
  stop_.store(true);
  wake();
  // A thread cannot join itself, so a call from a task or handler only sets the flag; a later call
  // from another thread does the join.
  if (thread_.joinable() && !on_loop_thread()) thread_.join();
}

void BusLoop::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void BusLoop::run_tasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    // Swapping the list out lets tasks run without the lock, so a task may itself post; the new
    // one runs on the next round.
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) {
    try {
      task();
    } catch (const std::exception& e) {
      kLog.warn("D-Bus task failed: {}", e.what());
    }
  }
}

void BusLoop::run() {
  std::string lost;
  try {
    while (!stop_.load()) {
      run_tasks();
      // Everything that has arrived, and the writes the tasks queued.
      while (!stop_.load() && connection_->processPendingRequest()) {
      }
      // Asked for afresh on each round, since handling messages changes the events and timeout the
      // connection waits for.
      const auto poll_data = connection_->getEventLoopPollData();
      // A task posted after run_tasks has already made the eventfd readable, so this poll returns
      // at once instead of sleeping over it.
      pollfd fds[2] = {{poll_data.fd, poll_data.events, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, poll_data.getPollTimeout()) < 0 && errno != EINTR) {
        lost = errno_error("poll").message();
        break;
      }
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        // Requests that arrived before the hang-up are still handled.
        while (connection_->processPendingRequest()) {
        }
        lost = "the bus closed the connection";
        break;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
    }
  } catch (const sdbus::Error& e) {
    lost = e.getMessage().empty() ? e.getName() : e.getMessage();
  } catch (const std::exception& e) {
    lost = e.what();
  }
  {
    std::lock_guard lock(tasks_mutex_);
    // Set under the same lock as the clearing: a racing post is either cleared here or sees the
    // flag.
    ended_ = true;
    tasks_.clear();
  }
  // An error during a requested stop is not reported as a loss.
  if (!lost.empty() && !stop_.load() && on_lost_) on_lost_(lost);
}

}  // namespace corvane::desktop
