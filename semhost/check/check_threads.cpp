#include "check_threads.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "allocation_hooks.h"
#include "check_fixture.h"

namespace semhost {
namespace {

using sehost::StandInHost;

// Threads, and so instances, at once: more than the processors of most
// machines a test runs on, so that calls overlap and are also cut short by
// the scheduler.
constexpr int kThreads = 4;
// The script of one instance: blocks long enough that calls on different
// threads run into each other.
constexpr int kBlocks = 12;
// Rounds of the processing test: at least this many, and on for at least
// this long, so that a shared buffer gets its chance to show.
constexpr int kLeastRounds = 3;
constexpr double kLeastSeconds = 1.0;
constexpr int kMostRounds = 400;
// Create/open/close cycles per thread in the lifecycle test.
constexpr int kCycles = 12;

// Lets every thread start the next step together. Spinning (with a yield)
// rather than sleeping releases them within microseconds of each other.
class StartLine {
 public:
  explicit StartLine(int parties) : m_parties(parties) {}
  void wait() {
    const unsigned generation = m_generation.load();
    if (m_waiting.fetch_add(1) + 1 == m_parties) {
      m_waiting.store(0);
      m_generation.fetch_add(1);
      return;
    }
    while (m_generation.load() == generation) std::this_thread::yield();
  }

 private:
  const int m_parties;
  std::atomic<int> m_waiting{0};
  std::atomic<unsigned> m_generation{0};
};

uint32_t instance_seed(uint32_t seed, int instance) { return seed + uint32_t(instance) * 0x9E3779B9u; }

// One instance's script: long blocks with a state change inside each, its
// inputs drawn from `seed`, each block started together with the other
// threads' when `start` is given.
SampleTrace script(StandInHost& host, uint32_t seed, StartLine* start) {
  const BlockScript blocks{kBlocks, 1024, 3072};
  if (!start) return scripted_blocks(host, seed, blocks);
  return scripted_blocks(host, seed, blocks, [start] { start->wait(); });
}

std::string list_of(const std::vector<int>& numbers) {
  std::string text;
  for (size_t i = 0; i < numbers.size(); ++i)
    text += (i == 0 ? "" : i + 1 == numbers.size() ? " and " : ", ") + std::to_string(numbers[i]);
  return text;
}

}  // namespace

Outcome threads_processing(const TestContext& context) {
  std::string error;
  auto library = load_for_test(context, &error);
  if (!library) return Outcome::fail(error);

  // What each instance gives alone, one after the other on this thread.
  std::vector<SampleTrace> alone;
  for (int i = 0; i < kThreads; ++i) {
    context.step("instance " + std::to_string(i + 1) + " of " + std::to_string(kThreads) + " alone");
    auto host = make_instance(*library, context, true, &error);
    if (!host) return Outcome::fail(error);
    if (sample_pins(*host).empty()) return Outcome::skip("the module has no sample pins");
    alone.push_back(script(*host, instance_seed(context.seed, i), nullptr));
    host->close();
  }

  const auto begin = std::chrono::steady_clock::now();
  int round = 0;
  for (;;) {
    ++round;
    context.step("round " + std::to_string(round) + ": " + std::to_string(kThreads) +
                 " instances processed on " + std::to_string(kThreads) + " threads at once");
    std::vector<std::unique_ptr<StandInHost>> hosts;
    for (int i = 0; i < kThreads; ++i) {
      hosts.push_back(make_instance(*library, context, true, &error));
      if (!hosts.back()) return Outcome::fail(error);
    }
    std::vector<SampleTrace> together(kThreads);
    StartLine start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] { together[size_t(i)] = script(*hosts[size_t(i)], instance_seed(context.seed, i), &start); });
    for (std::thread& thread : threads) thread.join();
    for (auto& host : hosts) host->close();

    std::vector<int> differing;
    for (int i = 0; i < kThreads; ++i)
      if (together[size_t(i)] != alone[size_t(i)]) differing.push_back(i + 1);
    if (!differing.empty()) {
      const int first = differing.front();
      std::string message =
          "instance " + std::to_string(first) + " of " + std::to_string(kThreads) +
          ", processed on its own thread while the others processed on theirs, gives other bits "
          "than alone: " +
          first_difference(alone[size_t(first - 1)], "alone", together[size_t(first - 1)],
                           "beside the others");
      if (differing.size() > 1)
        message += "; instances " + list_of(std::vector<int>(differing.begin() + 1, differing.end())) +
                   " differ too";
      Outcome outcome = Outcome::fail(message);
      outcome.notes.push_back("in round " + std::to_string(round) +
                              "; instances sharing working memory (a static buffer, say) give "
                              "wrong bits whenever two process at once");
      return outcome;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (round >= kMostRounds || (round >= kLeastRounds && seconds >= kLeastSeconds)) break;
  }
  return Outcome::pass(std::to_string(round) + " rounds of " + std::to_string(kThreads) +
                       " instances on " + std::to_string(kThreads) + " threads at once");
}

Outcome threads_lifecycle(const TestContext& context) {
  std::string error;
  auto library = load_for_test(context, &error);
  if (!library) return Outcome::fail(error);
  const int lives = kThreads * kCycles;

  // As many lives on this thread alone: their output, what they leave
  // allocated and the heap's problems, all faults of other tests.
  const sehost::AllocationReport before_alone = sehost::allocation_report(*library);
  SampleTrace alone;
  for (int life = 0; life < lives; ++life) {
    context.step("instance " + std::to_string(life + 1) + " of " + std::to_string(lives) + " alone");
    auto host = make_instance(*library, context, true, &error);
    if (!host) return Outcome::fail(error);
    const SampleTrace series = output_series(*host, context.seed);
    if (life == 0) alone = series;
    host->close();
  }
  const sehost::AllocationReport after_alone = sehost::allocation_report(*library);
  const int64_t leaked_alone =
      int64_t(after_alone.blocks_outstanding) - int64_t(before_alone.blocks_outstanding);
  const bool heap_problems_alone = after_alone.problems.size() > before_alone.problems.size();
  sehost::reset_allocation_counts(*library);
  const sehost::AllocationReport before = sehost::allocation_report(*library);

  // The same lives on several threads: created and opened at once, then
  // processed one thread at a time (so that shared working memory is not
  // what shows here), then closed at once.
  context.step(std::to_string(kThreads) + " threads, each creating, opening and closing " +
               std::to_string(kCycles) + " instances, all at once");
  StartLine start(kThreads);
  std::mutex processing;
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int cycle = 0; cycle < kCycles; ++cycle) {
        const std::string where =
            "cycle " + std::to_string(cycle + 1) + " on thread " + std::to_string(t + 1);
        start.wait();
        std::string made_error;
        auto host = make_instance(*library, context, true, &made_error);
        start.wait();
        if (host) {
          std::lock_guard<std::mutex> one_at_a_time(processing);
          const SampleTrace series = output_series(*host, context.seed);
          if (series != alone && problems[size_t(t)].empty())
            problems[size_t(t)] = where + ": the instance processes otherwise than one made alone: " +
                                  first_difference(alone, "alone", series, "made beside others");
        } else if (problems[size_t(t)].empty()) {
          problems[size_t(t)] = where + ": " + made_error;
        }
        start.wait();
        if (host) host->close();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<std::string> found;
  for (const std::string& problem : problems)
    if (!problem.empty()) found.push_back(problem);
  const sehost::AllocationReport after = sehost::allocation_report(*library);
  if (after.observable) {
    const int64_t leaked = int64_t(after.blocks_outstanding) - int64_t(before.blocks_outstanding);
    if (leaked > leaked_alone)
      found.push_back(std::to_string(leaked) + " blocks left allocated after " + std::to_string(lives) +
                      " instances were made, opened and closed on " + std::to_string(kThreads) +
                      " threads at once, against " + std::to_string(leaked_alone) +
                      " after as many on one thread");
    if (!heap_problems_alone && !after.problems.empty())
      found.push_back("with instances on " + std::to_string(kThreads) +
                      " threads at once: " + after.problems.front().text());
  }
  if (found.empty())
    return Outcome::pass(std::to_string(lives) + " instances on " + std::to_string(kThreads) +
                         " threads" + (after.observable ? "" : " (allocations not observable)"));
  Outcome outcome = Outcome::fail(found.front());
  outcome.notes = first_of(found, 8);
  return outcome;
}

}  // namespace semhost
