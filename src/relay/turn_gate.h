// What one direction's I/O helpers hold of the turn machinery. Every completion of theirs is
// delivered through the gate: it resumes the direction at once, unless the run is being decided.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace halvora {

enum class Direction : std::uint8_t { browser_to_hub = 0, hub_to_browser = 1 };

class Turns;

class TurnGate {
 public:
  TurnGate(Turns& turns, Direction direction) : turns_(turns), direction_(direction) {}

  // Runs `resume` (which resumes this direction) now, or, while the run is being decided, parks
  // it until the deciding turn polls this direction, or for good.
  template <typename Resume>
  void pass(Resume&& resume) {
    if (!deciding()) {
      std::forward<Resume>(resume)();
      return;
    }
    // Rare: once per run at most. The handler may be move-only; std::function needs a copy.
    auto held = std::make_shared<std::decay_t<Resume>>(std::forward<Resume>(resume));
    park([held] { std::move(*held)(); });
  }

 private:
  bool deciding() const;
  void park(std::function<void()> resume);

  Turns& turns_;
  Direction direction_;
};

}  // namespace halvora
