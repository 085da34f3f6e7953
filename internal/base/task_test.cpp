// Coroutine tasks and the work pools they hand blocking work to.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/inbox.h"
#include "internal/base/sleep.h"
#include "internal/base/task.h"
#include "internal/base/work_pool.h"

namespace stowage {
namespace {

using namespace std::chrono_literals;

Task<int> one(int i) { co_return i; }

// Awaits that finish at once must not nest: a million of them in a loop
// would otherwise overflow the stack (notably in the sanitizer build).
Task<long> sumMany(int n) {
  long sum = 0;
  for (int i = 0; i < n; ++i) sum += co_await one(i % 3);
  co_return sum;
}

TEST(Task, LongLoopsOfImmediateAwaitsKeepTheStackFlat) { EXPECT_EQ(blockOn(sumMany(1'000'000)), 999'999); }

Task<int> throws() {
  co_await one(0);
  throw std::runtime_error("boom");
}

Task<std::string> catches() {
  try {
    co_await throws();
  } catch (const std::exception& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return "nothing";
}

TEST(Task, ExceptionsReachTheAwaitingCoroutine) {
  EXPECT_EQ(blockOn(catches()), "caught boom");
  EXPECT_THROW(blockOn(throws()), std::runtime_error);
}

// Jobs run on the pool's threads, results come back on the awaiting
// coroutine's executor (here the thread inside blockOn).
Task<void> handOver(WorkPool& pool, std::thread::id& ranOn, std::thread::id& resumedOn) {
  auto r = co_await pool.run(Context(), [&] {
    ranOn = std::this_thread::get_id();
    return Result<int>(7);
  });
  EXPECT_EQ(*r, 7);
  resumedOn = std::this_thread::get_id();
}

// A thread whose job holds one of the pool's threads until `release`.
std::thread holdTheThread(WorkPool& pool, std::atomic<bool>& release) {
  return std::thread([&pool, &release] {
    blockOn([](WorkPool& p, std::atomic<bool>& rel) -> Task<void> {
      (void)co_await p.run(Context(), [&] {
        while (!rel) std::this_thread::sleep_for(1ms);
        return Status{};
      });
    }(pool, release));
  });
}

TEST(WorkPool, RunsJobsOnItsThreadsAndResumesAtHome) {
  WorkPool pool(1);
  std::thread::id ranOn, resumedOn;
  blockOn(handOver(pool, ranOn, resumedOn));
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_EQ(resumedOn, std::this_thread::get_id());

  // Free, a job tried here runs at once on the caller's thread. (The pool's
  // thread may still be leaving the last job just after handing back its
  // result.)
  std::optional<int> here;
  for (int i = 0; i < 100 && !here; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    here = pool.tryHere([&] {
      ranOn = std::this_thread::get_id();
      return 8;
    });
  }
  EXPECT_EQ(here, 8);
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  // Busy, it does not run at all.
  std::atomic<bool> release{false};
  std::thread holder = holdTheThread(pool, release);
  while (pool.tryHere([] { return 0; })) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(pool.tryHere([]() -> int {
    ADD_FAILURE() << "ran while the pool was busy";
    return 0;
  }));
  release = true;
  holder.join();
}

// One bcrypt thread fewer than the cores, but never none: a pool without
// threads would leave every sign-in waiting for ever on a one-core machine.
TEST(WorkPool, PasswordThreadsLeaveACoreButNeverNone) {
  const std::pair<unsigned, size_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {8, 7}};
  for (auto [cores, threads] : cases) EXPECT_EQ(passwordThreadsFor(cores), threads) << cores;
}

// A job whose context is cancelled while it waits for a thread never runs;
// its caller gets the context's error.
TEST(WorkPool, CancelledJobsNeverRun) {
  WorkPool pool(1);
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  std::thread blocker = holdTheThread(pool, release);
  std::this_thread::sleep_for(20ms);  // the blocker holds the only thread
  Context ctx;
  std::thread waiter([&] {
    auto s = blockOn([](WorkPool& p, Context c, std::atomic<int>& n) -> Task<Status> {
      co_return co_await p.run(c, [&] {
        ++n;
        return Status{};
      });
    }(pool, ctx, ran));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(ErrCanceled));
  });
  std::this_thread::sleep_for(20ms);
  ctx.cancel();
  release = true;
  waiter.join();
  blocker.join();
  EXPECT_EQ(ran, 0);
}

// Posted jobs run on the pool's thread in the order they came, with nobody
// waiting for them; those still queued when the pool is destroyed run before
// it is gone.
TEST(WorkPool, PostedJobsAllRunAlsoWhenThePoolStops) {
  std::atomic<bool> release{false};
  std::vector<int> ran;
  std::set<std::thread::id> ranOn;
  std::thread releaser;
  {
    WorkPool pool(1);
    pool.post([&] {
      while (!release) std::this_thread::sleep_for(1ms);
    });
    for (int i = 0; i < 100; ++i)
      pool.post([&, i] {
        ran.push_back(i);
        ranOn.insert(std::this_thread::get_id());
      });
    // Let go of the thread once the pool is being destroyed.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      release = true;
    });
  }
  releaser.join();
  std::vector<int> all(100);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(ran, all);
  EXPECT_EQ(ranOn.size(), 1u);
  EXPECT_FALSE(ranOn.contains(std::this_thread::get_id()));
}

// Waiting jobs take the thread by priority, then by arrival.
TEST(WorkPool, JobsGoByPriorityThenArrival) {
  WorkPool pool(1);
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  std::mutex mu;
  std::vector<std::string> ran;
  std::vector<std::thread> clients;
  auto submit = [&](std::string name, int priority, size_t queuedAfter) {
    clients.emplace_back([&, name, priority] {
      blockOn([](WorkPool& p, std::string n, int prio, std::atomic<bool>& rel, std::atomic<int>& go, std::mutex& m,
                 std::vector<std::string>& out) -> Task<void> {
        (void)co_await p.run(
            Context(),
            [&] {
              ++go;
              while (!rel) std::this_thread::sleep_for(1ms);
              std::lock_guard lk(m);
              out.push_back(n);
              return Status{};
            },
            prio);
      }(pool, name, priority, release, started, mu, ran));
    });
    while (pool.queued() < queuedAfter) std::this_thread::sleep_for(1ms);
  };
  submit("blocker", 0, 0);
  while (started == 0) std::this_thread::sleep_for(1ms);  // it holds the only thread
  submit("A", 2, 1);
  submit("B", 0, 2);
  submit("C", 1, 3);
  submit("D", 0, 4);
  submit("E", 1, 5);
  release = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(ran, (std::vector<std::string>{"blocker", "B", "D", "C", "E", "A"}));
}

// A pause ends when its time is up, or at once when its context is
// cancelled, whichever comes first.
TEST(Sleep, EndsWithItsTimeOrItsContext) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  EXPECT_TRUE(blockOn(sleepFor(Context(), 50ms)));
  EXPECT_GE(Clock::now() - start, 50ms);

  Context leaving;
  std::thread canceller([leaving] {
    std::this_thread::sleep_for(50ms);
    leaving.cancel();
  });
  start = Clock::now();
  EXPECT_FALSE(blockOn(sleepFor(leaving, 60s)));
  EXPECT_LT(Clock::now() - start, 10s);
  canceller.join();

  Context gone;
  gone.cancel();
  EXPECT_FALSE(blockOn(sleepFor(gone, 60s)));
}

// An inbox fed by several threads at once while one coroutine takes from
// it, now without waiting, now waiting.
using Item = std::pair<int, int>;  // producer, its sequence number

struct InboxRun {
  int producers = 4;
  int each = 20'000;
  bool atHome = true;             // the inbox resumes the taker on its executor
  std::optional<Inbox<Item>> inbox;  // outlives the producers' last push
  std::vector<std::thread> threads;
  int outOfOrder = 0, awayFromHome = 0, surplus = 0;
};

Task<void> takeAll(InboxRun& run) {
  run.inbox.emplace(run.atHome ? currentExecutor() : nullptr);
  const auto home = std::this_thread::get_id();
  for (int p = 0; p < run.producers; ++p)
    run.threads.emplace_back([&run, p] {
      for (int i = 0; i < run.each; ++i) run.inbox->push(Item{p, i});
    });
  std::vector<int> expected(run.producers, 0);
  for (int taken = 0; taken < run.producers * run.each; ++taken) {
    std::optional<Item> item;
    if (taken % 3 == 0) item = run.inbox->tryNext();
    if (!item) {
      item = co_await run.inbox->next();
      if (run.atHome && std::this_thread::get_id() != home) ++run.awayFromHome;
    }
    auto [p, i] = *item;
    if (i != expected[p]) ++run.outOfOrder;  // an item lost, repeated or overtaken
    expected[p] = i + 1;
  }
  if (run.inbox->tryNext()) ++run.surplus;
}

TEST(Inbox, EveryItemArrivesOnceInItsOrderAndEveryWaitEnds) {
  for (bool atHome : {true, false}) {
    InboxRun run;
    run.atHome = atHome;
    // A missed wake-up leaves the taker waiting for good: fail instead.
    std::atomic<bool> over{false};
    std::thread watchdog([&over] {
      for (int i = 0; i < 600 && !over; ++i) std::this_thread::sleep_for(100ms);
      if (over) return;
      std::fprintf(stderr, "the taker still waits after 60 s: a wake-up was missed\n");
      std::abort();
    });
    blockOn(takeAll(run));
    over = true;
    watchdog.join();
    for (auto& t : run.threads) t.join();
    EXPECT_EQ(run.outOfOrder, 0) << "at home: " << atHome;
    EXPECT_EQ(run.awayFromHome, 0);
    EXPECT_EQ(run.surplus, 0);
  }
}

TEST(Context, HooksRunOnceAtCancellationUnlessDropped) {
  Context ctx;
  int kept = 0, dropped = 0;
  auto hook = ctx.onCancel([&] { ++kept; });
  { auto gone = ctx.onCancel([&] { ++dropped; }); }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  auto late = ctx.onCancel([&] { ++kept; });
  EXPECT_EQ(kept, 2) << "a hook on a cancelled context runs at once";
}

}  // namespace
}  // namespace stowage
