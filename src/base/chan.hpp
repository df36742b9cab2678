// Chan<T>: a queue between threads with the semantics of a Go channel.
//
// Capacity 0 is a hand-over: Send returns only once a receiver has taken the
// value. With capacity N > 0, Send waits while N values are queued. Close
// wakes every waiter; receivers still drain what was queued, then get
// nullopt. RecvEither waits on the first of two queues.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace brovik::base {

namespace detail {
// Wakes a thread that waits on several queues at once.
struct Notifier {
  std::mutex mutex;
  std::condition_variable cv;
  bool signaled = false;
  void Notify() {
    {
      std::lock_guard lock(mutex);
      signaled = true;
    }
    cv.notify_all();
  }
};
}  // namespace detail

template <typename T>
class Chan {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Chan(std::size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Blocks until the value is queued (capacity > 0) or taken (capacity 0).
  // False when the queue is or becomes closed before that.
  bool Send(T value) { return SendUntil(std::move(value), std::nullopt); }

  template <typename Rep, typename Period>
  bool SendFor(T value, std::chrono::duration<Rep, Period> timeout) {
    return SendUntil(std::move(value), Clock::now() + timeout);
  }

  // Never waits for a receiver: succeeds when there is room, or, for a
  // hand-over queue, when a receiver already waiting takes the value. A
  // receiver waiting on two queues may take the other one instead; the offer
  // is then withdrawn and TrySend fails, so a value never stays behind.
  bool TrySend(T value) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    if (capacity_ > 0) {
      if (items_.size() >= capacity_) return false;
      PushLocked(std::move(value));
      return true;
    }
    if (waiting_receivers_ <= items_.size()) return false;
    const std::uint64_t seq = PushLocked(std::move(value));
    // Offers ahead of this one, this one included; each needs a receiver.
    auto offers_upto = [&] {
      return static_cast<std::size_t>(
          std::count_if(items_.begin(), items_.end(), [&](const Item& i) { return i.seq <= seq; }));
    };
    cv_.wait(lock, [&] { return taken_upto_ >= seq || closed_ || waiting_receivers_ < offers_upto(); });
    if (taken_upto_ >= seq) return true;
    std::erase_if(items_, [&](const Item& i) { return i.seq == seq; });
    return false;
  }

  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> Recv() { return RecvUntil(std::nullopt); }

  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    return RecvUntil(Clock::now() + timeout);
  }

  std::optional<T> TryRecv() {
    std::unique_lock lock(mutex_);
    return PopLocked();
  }

  void Close() {
    std::vector<std::shared_ptr<detail::Notifier>> watchers;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      watchers = watchers_;
    }
    cv_.notify_all();
    for (auto& w : watchers) w->Notify();
  }

  bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Closed and nothing left to receive.
  bool Drained() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }

  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  template <typename A, typename B>
  friend std::variant<std::optional<A>, std::optional<B>> RecvEither(Chan<A>&, Chan<B>&);

  struct Item {
    std::uint64_t seq;
    T value;
  };

  bool SendUntil(T value, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    if (capacity_ > 0) {
      auto has_room = [&] { return closed_ || items_.size() < capacity_; };
      if (!WaitLocked(lock, has_room, deadline) || closed_) return false;
      PushLocked(std::move(value));
      return true;
    }
    if (closed_) return false;
    const std::uint64_t seq = PushLocked(std::move(value));
    auto taken = [&] { return taken_upto_ >= seq || closed_; };
    WaitLocked(lock, taken, deadline);
    if (taken_upto_ >= seq) return true;
    // Timed out or closed before a receiver took it: withdraw the offer.
    auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.seq == seq; });
    if (it != items_.end()) items_.erase(it);
    return false;
  }

  std::optional<T> RecvUntil(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    ++waiting_receivers_;
    auto ready = [&] { return !items_.empty() || closed_; };
    WaitLocked(lock, ready, deadline);
    --waiting_receivers_;
    cv_.notify_all();  // a TrySend may be counting on this receiver
    return PopLocked();
  }

  template <typename Pred>
  bool WaitLocked(std::unique_lock<std::mutex>& lock, Pred pred, std::optional<Clock::time_point> deadline) {
    if (deadline) return cv_.wait_until(lock, *deadline, pred);
    cv_.wait(lock, pred);
    return true;
  }

  std::uint64_t PushLocked(T value) {
    const std::uint64_t seq = ++next_seq_;
    items_.push_back(Item{seq, std::move(value)});
    cv_.notify_all();
    NotifyWatchersLocked();
    return seq;
  }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    taken_upto_ = item.seq;
    cv_.notify_all();
    return std::move(item.value);
  }

  void NotifyWatchersLocked() {
    for (auto& w : watchers_) w->Notify();
  }

  void Watch(const std::shared_ptr<detail::Notifier>& n) {
    std::lock_guard lock(mutex_);
    watchers_.push_back(n);
    ++waiting_receivers_;
  }

  void Unwatch(const std::shared_ptr<detail::Notifier>& n) {
    std::lock_guard lock(mutex_);
    std::erase(watchers_, n);
    --waiting_receivers_;
    cv_.notify_all();  // a TrySend may be counting on this receiver
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t taken_upto_ = 0;
  std::size_t waiting_receivers_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<detail::Notifier>> watchers_;
};

// Receives from whichever queue has a value first (the first queue wins a
// tie). The alternative that holds nullopt is a queue that was closed and
// drained.
template <typename A, typename B>
std::variant<std::optional<A>, std::optional<B>> RecvEither(Chan<A>& a, Chan<B>& b) {
  using R = std::variant<std::optional<A>, std::optional<B>>;
  auto notifier = std::make_shared<detail::Notifier>();
  a.Watch(notifier);
  b.Watch(notifier);
  R result;
  for (;;) {
    {
      std::lock_guard lock(notifier->mutex);
      notifier->signaled = false;
    }
    if (auto v = a.TryRecv()) {
      result = R(std::in_place_index<0>, std::move(v));
      break;
    }
    if (a.Drained()) {
      result = R(std::in_place_index<0>, std::nullopt);
      break;
    }
    if (auto v = b.TryRecv()) {
      result = R(std::in_place_index<1>, std::move(v));
      break;
    }
    if (b.Drained()) {
      result = R(std::in_place_index<1>, std::nullopt);
      break;
    }
    std::unique_lock lock(notifier->mutex);
    notifier->cv.wait(lock, [&] { return notifier->signaled; });
  }
  a.Unwatch(notifier);
  b.Unwatch(notifier);
  return result;
}

}  // namespace brovik::base
