// The ring modulator in a patch: P instances of one build (1, 16 or 256),
// each with buffers of its own, every instance called once per block in
// turn, as a host runs a patch with one instance per voice. Blocks of 16 to
// 1024 samples.
//
// For the shipped library (its processing entry, called as a host calls
// it) and for the plain and the compiler-vectorized loop called in the same
// pattern, it prints
//   - ns per sample per instance;
//   - the shipped library with every instance against a no-access page (as
//     a page heap places them; page_heap.h), against the ordinary heap;
//   - the fixed cost of a call and the cost of a sample, from a
//     least-squares line through the ns per call over the small blocks;
//   - the samples' work (the shipped path's bare kernel in a hot loop on one
//     set of buffers) against what the whole call costs;
//   - at 1024 samples, the bound that the measured instruction rates put on
//     any exact kernel (N widenings, N - 1 multiplications, one narrowing
//     per sample), and the shipped time against it;
//   - the speed targets, met or not.
//
// Every figure is the best of several measurements: the machine may be
// shared, and interference only ever adds time.
//
// Options: --ms=M (length of one measurement, default 0.5), --repeats=R
// (default 31), --inputs=N (one build only).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench_cases.h"
#include "instruction_forms.h"
#include "loops.h"
#include "page_heap.h"
#include "simd_kernels.h"
#include "touch_floor.h"

namespace ringbench {
namespace {

constexpr int kInstanceCounts[] = {1, 16, 256};
constexpr long kPatchBlocks[] = {16, 32, 64, 96, 128, 1024};
constexpr long kLargestFittedBlock = 128;  // the line is fitted over the small blocks
// "paged" is the shipped entry with every instance against a no-access
// page, on the same buffers. "floor" only loads and stores the samples
// (touch_floor.h): what the memory of the patch allows, apart from any
// arithmetic.
const char* const kVariants[] = {"shipped", "paged", "plain", "compiler", "floor"};
constexpr int kVariantCount = 5;

struct Settings {
  double measure_ns = 0.5e6;
  int repeats = 31;
  int only_inputs = 0;  // 0: every build
};

// ---- Timing ----------------------------------------------------------------

typedef std::chrono::steady_clock Clock;

// ns for `rounds` calls of `round`.
template <typename Round>
double time_rounds(Round& round, long rounds) {
  const Clock::time_point begin = Clock::now();
  for (long r = 0; r < rounds; ++r) round();
  return std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
}

// One thing to time: how many rounds make one measurement, and a call that
// runs that many and answers the ns they took.
struct Timed {
  long rounds = 1;
  std::function<double(long rounds)> run;
};

template <typename Round>
Timed timed(Round round, const Settings& settings) {
  Timed t;
  t.run = [round](long rounds) mutable { return time_rounds(round, rounds); };
  round();  // the first call may pick a kernel and fault pages in
  for (;;) {
    const double ns = t.run(t.rounds);
    if (ns >= settings.measure_ns / 8) {
      t.rounds = std::max(1L, long(double(t.rounds) * settings.measure_ns / ns));
      return t;
    }
    t.rounds *= 8;
  }
}

// ns per round of each, the best of the repeats. The measurements take
// turns, so that a busy spell of the machine falls on all of them alike,
// and are short, so that many of them fall between other programs' turns:
// other work only ever adds time, and the best is the least disturbed.
std::vector<double> best_ns_per_round(std::vector<Timed>& all, const Settings& settings) {
  std::vector<double> best(all.size(), 1e300);
  for (int repeat = 0; repeat < settings.repeats; ++repeat)
    for (size_t i = 0; i < all.size(); ++i)
      best[i] = std::min(best[i], all[i].run(all[i].rounds) / double(all[i].rounds));
  return best;
}

// ---- One patch ---------------------------------------------------------------

std::unique_ptr<ShippedInstance> instance_on(bool page_heap, int inputs, long block,
                                              Buffers& buffers) {
  PageHeap placement(page_heap);
  return std::make_unique<ShippedInstance>(inputs, block, buffers);
}

// One instance with its own buffers, as a voice of a patch holds it, and a
// second instance against a no-access page on the same buffers.
struct Voice {
  Voice(int inputs, long block)
      : buffers(inputs, block, 0, Samples::normal),
        shipped(instance_on(false, inputs, block, buffers)),
        paged(instance_on(true, inputs, block, buffers)) {}
  Buffers buffers;
  std::unique_ptr<ShippedInstance> shipped, paged;
};

// Whether the library writes what the plain loop writes: a patch that
// computes something else is not worth timing.
bool shipped_matches_plain(Voice& voice, const ShippedInstance& instance, Loop plain, long block) {
  float* output = voice.buffers.output();
  instance.process(block);
  const std::vector<float> shipped(output, output + block);
  std::memset(output, 0xff, sizeof(float) * size_t(block));
  plain(voice.buffers.inputs(), output, block);
  return std::memcmp(shipped.data(), output, sizeof(float) * size_t(block)) == 0;
}

struct Key {
  int inputs, instances;
  long block;
  std::string variant;
  bool operator<(const Key& other) const {
    return std::tie(inputs, instances, block, variant) <
           std::tie(other.inputs, other.instances, other.block, other.variant);
  }
};

class Results {
 public:
  // ns for one call of every instance once.
  void put(const Key& key, double ns_per_round) { m_ns[key] = ns_per_round; }
  bool has(const Key& key) const { return m_ns.count(key) != 0; }
  double per_call(const Key& key) const { return m_ns.at(key) / key.instances; }
  double per_sample(const Key& key) const { return per_call(key) / double(key.block); }

  void put_bare(int inputs, long block, double ns_per_call) { m_bare[{inputs, block}] = ns_per_call; }
  double bare(int inputs, long block) const { return m_bare.at({inputs, block}); }

 private:
  std::map<Key, double> m_ns;
  std::map<std::pair<int, long>, double> m_bare;
};

void measure_patches(int inputs, const Settings& settings, Results* results) {
  const int row = ring::build_row(inputs);
  const ring::CpuFeatures cpu = ring::detect_cpu_features();
  const Loop loops[kVariantCount] = {nullptr, nullptr, plain_loops().by_row[row],
                                     vectorized_loops().by_row[row], touch_floor(inputs, cpu)};
  const ring::Kernel bare = simd_kernel(inputs, ring::shipped_path(cpu));

  for (long block : kPatchBlocks) {
    for (int instances : kInstanceCounts) {
      std::fprintf(stderr, "  N %d, %d instances, block %ld\n", inputs, instances, block);
      std::vector<std::unique_ptr<Voice>> voices;
      for (int v = 0; v < instances; ++v) voices.emplace_back(new Voice(inputs, block));
      for (const ShippedInstance* instance : {voices[0]->shipped.get(), voices[0]->paged.get()}) {
        if (!shipped_matches_plain(*voices[0], *instance, loops[2], block)) {
          std::fprintf(stderr, "N %d, block %ld: the library writes other samples than the plain loop\n",
                       inputs, block);
          std::exit(1);
        }
      }

      // What the host's loop over the patch reads: one entry and one object
      // per instance; for the loops, the buffers.
      struct Call {
        SEProcessFunction entry;
        SEModule_base* object;
        const float* const* inputs;
        float* output;
      };
      std::vector<Call> calls, paged_calls;
      for (const auto& voice : voices) {
        calls.push_back({voice->shipped->entry(), voice->shipped->object(), voice->buffers.inputs(),
                         voice->buffers.output()});
        paged_calls.push_back({voice->paged->entry(), voice->paged->object(),
                               voice->buffers.inputs(), voice->buffers.output()});
      }

      std::vector<Timed> all;
      for (int variant = 0; variant < kVariantCount; ++variant) {
        const Loop loop = loops[variant];
        if (loop == nullptr) {
          const std::vector<Call>& entries = variant == 0 ? calls : paged_calls;
          all.push_back(timed([&entries, block] {
            for (const Call& c : entries) c.entry(c.object, 0, block);
          }, settings));
        } else {
          all.push_back(timed([&calls, loop, block] {
            for (const Call& c : calls) loop(c.inputs, c.output, block);
          }, settings));
        }
      }
      if (instances == 1) {
        const Call& c = calls[0];
        all.push_back(timed([&c, bare, block] { bare(c.inputs, c.output, block); }, settings));
      }
      const std::vector<double> ns = best_ns_per_round(all, settings);
      for (int variant = 0; variant < kVariantCount; ++variant)
        results->put({inputs, instances, block, kVariants[variant]}, ns[size_t(variant)]);
      if (instances == 1) results->put_bare(inputs, block, ns.back());
    }
  }
}

// ---- The bound at 1024 samples ---------------------------------------------------

// The best rate, in doubles per ns, of each operation at any width this
// processor runs, and the form that reaches it.
struct Rates {
  double rate[3] = {0, 0, 0};
  const char* form[3] = {"", "", ""};
  std::vector<std::pair<const char*, double>> every_form;  // for the report
};

Rates measure_rates(const Settings& settings) {
  Rates rates;
  const ring::CpuFeatures cpu = ring::detect_cpu_features();
  std::vector<const Form*> measured;
  std::vector<Timed> all;
  for (const Form& form : instruction_forms()) {
    if (!form_runs_here(form, cpu)) continue;
    measured.push_back(&form);
    all.push_back(timed(form.run, settings));
  }
  const std::vector<double> ns = best_ns_per_round(all, settings);
  for (size_t i = 0; i < measured.size(); ++i) {
    const Form& form = *measured[i];
    const double rate = kInstructionsPerRun * form.doubles / ns[i];
    rates.every_form.emplace_back(form.name, rate);
    const int op = int(form.operation);
    if (rate > rates.rate[op]) {
      rates.rate[op] = rate;
      rates.form[op] = form.name;
    }
  }
  return rates;
}

// ns per sample no exact kernel can beat: each sample widens N floats,
// multiplies N - 1 times (the 2-input build subtracts once and multiplies
// once, on the same units) and narrows once, and these share the vector
// units, so their times add.
double bound_ns_per_sample(int inputs, const Rates& rates) {
  const double multiplications = inputs == 2 ? 2 : inputs - 1;
  return inputs / rates.rate[int(Operation::widen)] +
         multiplications / rates.rate[int(Operation::multiply)] +
         1 / rates.rate[int(Operation::narrow)];
}

// ---- Tables ---------------------------------------------------------------------------

std::string cell(double value, const char* pattern, int width) {
  char text[48];
  std::snprintf(text, sizeof text, pattern, value);
  std::string s = text;
  return s.size() >= size_t(width) ? s : std::string(size_t(width) - s.size(), ' ') + s;
}

struct Line {  // intercept (ns per call) and slope (ns per sample)
  double fixed, per_sample;
};

Line fit(const Results& results, int inputs, int instances, const char* variant) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (long block : kPatchBlocks) {
    if (block > kLargestFittedBlock) continue;
    const double x = double(block), y = results.per_call({inputs, instances, block, variant});
    n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  return {(sy - slope * sx) / n, slope};
}

std::vector<int> measured_inputs(const Results& results) {
  std::vector<int> list;
  for (int inputs : kInputCounts)
    if (results.has({inputs, 1, 16, "shipped"})) list.push_back(inputs);
  return list;
}

void print_speed_table(const Results& results) {
  std::printf("\n== ns per sample per instance (P instances, own buffers, each called once per block in turn)\n"
              "   shipped: the library's processing entry; plain, compiler: the per-sample loop without\n"
              "   and with the compiler's vectorizer, called with the buffers' addresses; floor: loads and\n"
              "   stores of the same samples only, in the same pattern\n");
  std::printf("  N    P  block   shipped     plain  compiler     floor  plain/shipped  compiler/shipped\n");
  for (int inputs : measured_inputs(results)) {
    for (int instances : kInstanceCounts)
      for (long block : kPatchBlocks) {
        const double s = results.per_sample({inputs, instances, block, "shipped"});
        const double p = results.per_sample({inputs, instances, block, "plain"});
        const double c = results.per_sample({inputs, instances, block, "compiler"});
        const double f = results.per_sample({inputs, instances, block, "floor"});
        std::printf("%3d %4d %6ld %s %s %s %s %s %s\n", inputs, instances, block,
                    cell(s, "%.3f", 9).c_str(), cell(p, "%.3f", 9).c_str(),
                    cell(c, "%.3f", 9).c_str(), cell(f, "%.3f", 9).c_str(),
                    cell(p / s, "%.2f", 14).c_str(),
                    cell(c / s, "%.2f", 17).c_str());
      }
    std::printf("\n");
  }
}

// Page heap against ordinary heap: the same calls on the same buffers, only
// the instances placed otherwise. Any read past an instance shows here.
double page_heap_ratio(const Results& results, int inputs, int instances, long block) {
  return results.per_call({inputs, instances, block, "paged"}) /
         results.per_call({inputs, instances, block, "shipped"});
}

void print_page_heap_table(const Results& results) {
  std::printf("== every instance against a no-access page (a page heap), the shipped entry on the same\n"
              "   buffers: ns per sample per instance, and page heap / ordinary heap\n");
  std::printf("  N  block     P=1  ratio    P=16  ratio   P=256  ratio\n");
  for (int inputs : measured_inputs(results)) {
    for (long block : kPatchBlocks) {
      std::printf("%3d %6ld", inputs, block);
      for (int instances : kInstanceCounts)
        std::printf(" %s %s", cell(results.per_sample({inputs, instances, block, "paged"}), "%.3f", 7).c_str(),
                    cell(page_heap_ratio(results, inputs, instances, block), "%.2f", 6).c_str());
      std::printf("\n");
    }
  }
  std::printf("\n");
}

void print_fit_table(const Results& results) {
  std::printf("== fixed cost per call (ns) and cost per sample (ns), least squares over blocks 16 to %ld\n",
              kLargestFittedBlock);
  std::printf("  N    P   shipped: fixed  /sample    plain: fixed  /sample   compiler: fixed  /sample\n");
  for (int inputs : measured_inputs(results)) {
    for (int instances : kInstanceCounts) {
      std::printf("%3d %4d", inputs, instances);
      for (const char* variant : {"shipped", "plain", "compiler"}) {
        const Line line = fit(results, inputs, instances, variant);
        std::printf("  %s %s", cell(line.fixed, "%.1f", 14).c_str(),
                    cell(line.per_sample, "%.3f", 8).c_str());
      }
      std::printf("\n");
    }
  }
}

void print_work_table(const Results& results) {
  std::printf("\n== the samples' work against the call's fixed cost, ns per call\n"
              "   kernel: the shipped path's bare kernel in a hot loop on one set of buffers;\n"
              "   call: the shipped entry in the patch; fixed = call - kernel; share: fixed / call\n");
  std::printf("  N  block    kernel  call P=1  fixed  share  call P=16  fixed  share  call P=256  fixed  share\n");
  for (int inputs : measured_inputs(results)) {
    for (long block : kPatchBlocks) {
      const double kernel = results.bare(inputs, block);
      std::printf("%3d %6ld %s", inputs, block, cell(kernel, "%.1f", 9).c_str());
      for (int instances : kInstanceCounts) {
        const double call = results.per_call({inputs, instances, block, "shipped"});
        std::printf(" %s %s %s", cell(call, "%.1f", instances == 256 ? 11 : instances == 16 ? 10 : 9).c_str(),
                    cell(call - kernel, "%.1f", 6).c_str(),
                    cell(100 * (call - kernel) / call, "%.0f%%", 6).c_str());
      }
      std::printf("\n");
    }
  }
}

void print_bound_table(const Results& results, const Rates& rates) {
  std::printf("\n== instruction rates, doubles per ns, one form at a time (independent instructions)\n");
  for (const auto& [name, rate] : rates.every_form) std::printf("  %-32s %7.2f\n", name, rate);
  std::printf("\n== block 1024 against the bound of the instruction rates: per sample N widenings,\n"
              "   N - 1 multiplications (2-input build: a subtraction and a multiplication), one\n"
              "   narrowing, each at the best rate of any width, their times added\n");
  const char* names[] = {"widen", "multiply", "narrow"};
  for (int op = 0; op < 3; ++op)
    std::printf("   %-8s %6.2f  (%s)\n", names[op], rates.rate[op], rates.form[op]);
  std::printf("   floor: loads and stores of the same samples only, ns per sample per instance\n");
  std::printf("  N  bound ns/sample   shipped P=1  /bound   P=16  /bound   P=256  /bound"
              "   floor P=1  P=16  P=256\n");
  for (int inputs : measured_inputs(results)) {
    const double bound = bound_ns_per_sample(inputs, rates);
    std::printf("%3d %16.3f", inputs, bound);
    for (int instances : kInstanceCounts) {
      const double shipped = results.per_sample({inputs, instances, 1024, "shipped"});
      std::printf(" %s %s", cell(shipped, "%.3f", instances == 1 ? 13 : 6).c_str(),
                  cell(shipped / bound, "%.2f", 7).c_str());
    }
    std::printf("  ");
    for (int instances : kInstanceCounts)
      std::printf(" %s", cell(results.per_sample({inputs, instances, 1024, "floor"}), "%.3f",
                              instances == 1 ? 9 : 5).c_str());
    std::printf("\n");
  }
}

// Each target, for every build: the worst figure over the instance counts.
void print_targets(const Results& results, const Rates& rates) {
  std::printf("\n== targets: the worst figure over P = 1, 16, 256 for each build\n");
  std::printf("  N  B16 compiler/shipped >=1.5  B16 plain/shipped >=3  B64 compiler/shipped >=2"
              "  B1024 shipped/bound <=1.15  B64 P256/P1 <=1.2  page heap/ordinary, every block <=1.1\n");
  for (int inputs : measured_inputs(results)) {
    double c16 = 1e300, p16 = 1e300, c64 = 1e300, bound = 0, paged = 0;
    for (int instances : kInstanceCounts) {
      for (long block : kPatchBlocks)
        paged = std::max(paged, page_heap_ratio(results, inputs, instances, block));
      auto ratio = [&](long block, const char* over) {
        return results.per_sample({inputs, instances, block, over}) /
               results.per_sample({inputs, instances, block, "shipped"});
      };
      c16 = std::min(c16, ratio(16, "compiler"));
      p16 = std::min(p16, ratio(16, "plain"));
      c64 = std::min(c64, ratio(64, "compiler"));
      bound = std::max(bound, results.per_sample({inputs, instances, 1024, "shipped"}) /
                                  bound_ns_per_sample(inputs, rates));
    }
    const double many = results.per_sample({inputs, 256, 64, "shipped"}) /
                        results.per_sample({inputs, 1, 64, "shipped"});
    auto mark = [](double value, bool met) {
      return cell(value, "%.2f", 6) + (met ? "  met" : " MISS");
    };
    std::printf("%3d %s %s %s %s %s %s\n", inputs, (std::string(18, ' ') + mark(c16, c16 >= 1.5)).c_str(),
                (std::string(12, ' ') + mark(p16, p16 >= 3)).c_str(),
                (std::string(15, ' ') + mark(c64, c64 >= 2)).c_str(),
                (std::string(17, ' ') + mark(bound, bound <= 1.15)).c_str(),
                (std::string(8, ' ') + mark(many, many <= 1.2)).c_str(),
                (std::string(26, ' ') + mark(paged, paged <= 1.1)).c_str());
  }
}

bool parse(int argc, char** argv, Settings* settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* prefix) {
      return arg.rfind(prefix, 0) == 0 ? std::atof(arg.c_str() + std::strlen(prefix)) : -1.0;
    };
    if (value("--ms=") > 0) {
      settings->measure_ns = value("--ms=") * 1e6;
    } else if (value("--repeats=") >= 1) {
      settings->repeats = int(value("--repeats="));
    } else if (value("--inputs=") > 0 && ring::build_row(int(value("--inputs="))) >= 0) {
      settings->only_inputs = int(value("--inputs="));
    } else {
      std::fprintf(stderr, "usage: ring_patch [--ms=M] [--repeats=R] [--inputs=N]\n");
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace ringbench

int main(int argc, char** argv) {
  using namespace ringbench;
  Settings settings;
  if (!parse(argc, argv, &settings)) return 2;
  const ring::CpuFeatures cpu = ring::detect_cpu_features();
  std::printf("processor: sse2 %s, avx2 %s, avx512 %s; the library ships the %s path here\n"
              "every figure the best of %d measurements of %.1f ms, taking turns\n",
              cpu.sse2 ? "yes" : "no", cpu.avx2 ? "yes" : "no", cpu.avx512 ? "yes" : "no",
              ring::path_name(ring::shipped_path(cpu)), settings.repeats, settings.measure_ns / 1e6);
  std::fflush(stdout);

  Results results;
  for (int inputs : kInputCounts)
    if (settings.only_inputs == 0 || settings.only_inputs == inputs)
      measure_patches(inputs, settings, &results);
  const Rates rates = measure_rates(settings);

  print_speed_table(results);
  print_page_heap_table(results);
  print_fit_table(results);
  print_work_table(results);
  print_bound_table(results, rates);
  print_targets(results, rates);
  return 0;
}
