#include "internal/base/sleep.h"

#include <atomic>
#include <memory>
#include <optional>

namespace stowage {

Task<bool> sleepFor(const Context& ctx, std::chrono::nanoseconds delay) {
  // The timer and the cancellation race; whichever comes first resumes the
  // caller, the other finds `ended` set and does nothing. Both own `race`,
  // so the later one may come after this frame is gone.
  struct Race {
    std::atomic<bool> ended{false};
    std::optional<Completion<bool>> resume;
  };
  auto race = std::make_shared<Race>();
  Executor* home = currentExecutor();
  Context::Hook hook;
  bool slept = co_await waitFor<bool>([&](Completion<bool> done) {
    race->resume.emplace(done);
    home->postAfter(delay, [race] {
      if (!race->ended.exchange(true)) (*race->resume)(true);
    });
    hook = ctx.onCancel([race, home] {
      if (race->ended.exchange(true)) return;
      resumeOn(home, *race->resume, false);
    });
  });
  co_return slept;
}

}  // namespace stowage
