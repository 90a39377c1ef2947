#pragma once

#include <memory>
#include <utility>

namespace ostrel {

// Workers ask the window for a frame through this and nothing else. Implementations must be safe
// to call from any thread and cheap enough to call once per downloaded chunk.
class Repainter {
  public:
    virtual ~Repainter() = default;
    virtual void request_repaint() noexcept = 0;
};

class RepaintHandle {
  public:
    RepaintHandle() = default;
    explicit RepaintHandle(std::shared_ptr<Repainter> target) : target_(std::move(target)) {}
    void request() const noexcept {
        if (target_) target_->request_repaint();
    }

  private:
    std::shared_ptr<Repainter> target_;
};

}  // namespace ostrel
