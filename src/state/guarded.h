#pragma once

#include <mutex>
#include <utility>

namespace ostrel {

// A value behind its own mutex. The only ways in are a locked copy-out and a locked store, so no
// caller can hold the lock across other work or take two of these at once.
template <typename T>
class Guarded {
  public:
    Guarded() = default;
    explicit Guarded(T initial) : value_(std::move(initial)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void set(T value) {
        // The old value is destroyed after the lock is released, keeping the critical section to
        // the swap itself.
        {
            std::lock_guard lock(mutex_);
            std::swap(value_, value);
        }
    }

    // Reads a part of the value under the lock without copying the whole of it.
    template <typename F>
    auto with(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(static_cast<const T&>(value_));
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace ostrel
