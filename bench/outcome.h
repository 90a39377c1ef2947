#pragma once

// Pieces the benchmark programs share: a repaint target as cheap as the window's coalesced one,
// and the phase a run ended in, printed in one line.

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "state/loader_state.h"

namespace ostrel::bench {

// The window's repaint handle sets an atomic flag and wakes the loop at most once; a counter costs
// the same per chunk and shows how often a run asked.
class CountingRepainter : public Repainter {
  public:
    void request_repaint() noexcept override { count_.fetch_add(1, std::memory_order_relaxed); }
    unsigned long count() const { return count_.load(std::memory_order_relaxed); }

  private:
    std::atomic<unsigned long> count_{0};
};

inline std::string describe(const Phase& phase) {
    return std::visit(
        [](const auto& p) -> std::string {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, phase::Checking>) {
                return "Checking";
            } else if constexpr (std::is_same_v<P, phase::ReadyToInstall>) {
                return "ReadyToInstall v" + p.version + " (" + std::to_string(p.download_size_mib) +
                       " MiB)";
            } else if constexpr (std::is_same_v<P, phase::UpdateAvailable>) {
                return "UpdateAvailable v" + p.version + " (" +
                       std::to_string(p.download_size_mib) + " MiB)";
            } else if constexpr (std::is_same_v<P, phase::Installing>) {
                return "Installing";
            } else if constexpr (std::is_same_v<P, phase::Finished>) {
                return "Finished in " + std::to_string(p.seconds) + " s";
            } else if constexpr (std::is_same_v<P, phase::Ready>) {
                return std::string(p.offline ? "Ready offline" : "Ready") + " v" + p.version;
            } else if constexpr (std::is_same_v<P, phase::Failed>) {
                return "Failed: " + p.message;
            } else {
                return "Waiting for another launcher";
            }
        },
        phase);
}

inline void print_outcome(const char* program, const LoaderState& state) {
    std::printf("%s: %s | %s\n", program, describe(state.phase.get()).c_str(),
                state.status.get().c_str());
}

}  // namespace ostrel::bench
