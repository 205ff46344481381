// What the benchmark and the instruction count run: cases (one build, one
// block length, one buffer layout, one kind of input) and the variants that
// process them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cpu_features.h"
#include "ring_kernel.h"
#include "se_records.h"
#include "stand_in_host.h"

namespace ringbench {

constexpr int kInputCounts[] = {2, 3, 4, 6, 8, 12, 16};
constexpr long kBlocks[] = {16, 64, 1024};

enum class Samples {
  normal,        // magnitude in [0.5, 2), random sign: products stay normal
  a_denormal,    // input A around 1e-39, the others normal: the output is denormal
  all_denormal,  // every input around 1e-39
};
const char* samples_name(Samples samples);

// N input buffers and one output of `block` samples each, every one
// `offset` bytes past a 64-byte boundary, filled from a fixed seed.
class Buffers {
 public:
  Buffers(int inputs, long block, unsigned offset, Samples samples);
  const float* const* inputs() const { return m_inputs.data(); }
  float* input(int k) { return const_cast<float*>(m_inputs[k]); }
  float* output() const { return m_output; }

 private:
  std::vector<unsigned char> m_storage;
  std::vector<const float*> m_inputs;
  float* m_output;
};

// An opened instance of a real library, its pins bound to a case's buffers.
// process() calls the module's processing entry directly, as a host does,
// without the stand-in host's logging and binding.
class ShippedInstance {
 public:
  ShippedInstance(int inputs, long block, Buffers& buffers);
  void process(long count) const { m_process(m_object, 0, count); }
  // What a host calls, and with which object, once the pins are bound.
  SEProcessFunction entry() const { return m_process; }
  SEModule_base* object() const { return m_object; }

 private:
  std::unique_ptr<sehost::StandInHost> m_host;
  SEProcessFunction m_process;
  SEModule_base* m_object;
};

struct Variant {
  std::string name;             // "shipped", "plain", "compiler", "sse2", ..., "convert", "floor"
  ring::Kernel kernel;          // null for the shipped library
  bool computes = true;         // writes the module's results (all but the floors)
};

// Every variant this processor can run for a build, the shipped library first.
std::vector<Variant> variants_for(int inputs, const ring::CpuFeatures& cpu);

class Case {
 public:
  Case(int inputs, long block, bool aligned, Samples samples);
  int inputs() const { return m_inputs; }
  long block() const { return m_block; }
  bool aligned() const { return m_aligned; }
  Samples samples() const { return m_samples; }

  void run(const Variant& variant) {
    if (variant.kernel != nullptr)
      variant.kernel(m_buffers.inputs(), m_buffers.output(), m_block);
    else
      m_shipped.process(m_block);
  }
  // Whether `variant` writes the same bits as the shipped library.
  bool same_as_shipped(const Variant& variant);

 private:
  int m_inputs;
  long m_block;
  bool m_aligned;
  Samples m_samples;
  Buffers m_buffers;
  ShippedInstance m_shipped;
};

// "N3/B64/aligned" and so on.
std::string case_name(const Case& c);

}  // namespace ringbench
