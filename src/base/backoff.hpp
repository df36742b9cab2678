// Pauses between attempts that grow step by step and then stay at the last
// step: a retry schedule is the list of its steps.
//
//   constexpr base::Backoff kPauses{1s, 2s, 5s};
//   kPauses.Pause(1) == 1s, kPauses.Pause(2) == 2s, kPauses.Pause(9) == 5s
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>

namespace brovik::base {

template <std::size_t N>
class Backoff {
  static_assert(N > 0, "a back-off schedule has at least one step");

 public:
  template <typename... Steps>
    requires(std::convertible_to<Steps, std::chrono::milliseconds> && ...)
  constexpr explicit Backoff(Steps... steps) : steps_{std::chrono::milliseconds(steps)...} {}

  // The pause after failed attempt n (1-based); attempts before the first
  // count as the first.
  constexpr std::chrono::milliseconds Pause(int attempt) const {
    return steps_[static_cast<std::size_t>(std::clamp(attempt, 1, static_cast<int>(N)) - 1)];
  }

 private:
  std::array<std::chrono::milliseconds, N> steps_;
};

template <typename... Steps>
Backoff(Steps...) -> Backoff<sizeof...(Steps)>;

}  // namespace brovik::base
