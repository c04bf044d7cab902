// A bounded multi-producer channel: senders are copyable, the one receiver is not.
//
// `try_send` never blocks (the broadcaster relies on that); `recv` and `recv_timeout`
// block. The channel closes when every sender or the receiver is gone, or on `close()`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane {

enum class TrySend { Sent, Full, Closed };
enum class Recv { Timeout, Closed };

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    readable.notify_all();
    writable.notify_all();
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  TrySend try_send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return TrySend::Closed;
      if (state_->queue.size() >= state_->capacity) return TrySend::Full;
      state_->queue.push_back(std::move(value));
    }
    state_->readable.notify_one();
    return TrySend::Sent;
  }

  // Blocks while the channel is full; false when it is closed.
  bool send(T value) {
    {
      std::unique_lock lock(state_->mutex);
      state_->writable.wait(lock, [&] { return state_->closed || state_->queue.size() < state_->capacity; });
      if (state_->closed) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->readable.notify_one();
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  void close() { state_->close(); }

 private:
  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->close();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  // The channel overwritten is closed, as the destructor would close it, so its senders
  // (a broadcaster's subscriber list) see it go.
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (state_) state_->close();
  }

  // The next value, or none once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return state_->closed || !state_->queue.empty(); });
    return pop(lock);
  }

  template <class Rep, class Period>
  std::optional<T> recv_timeout(std::chrono::duration<Rep, Period> timeout, Recv* why = nullptr) {
    std::unique_lock lock(state_->mutex);
    const bool ready =
        state_->readable.wait_for(lock, timeout, [&] { return state_->closed || !state_->queue.empty(); });
    if (!ready) {
      if (why) *why = Recv::Timeout;
      return std::nullopt;
    }
    auto value = pop(lock);
    if (!value && why) *why = Recv::Closed;
    return value;
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    return pop(lock);
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed && state_->queue.empty();
  }
  void close() { state_->close(); }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->writable.notify_one();
    return value;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace corvane
