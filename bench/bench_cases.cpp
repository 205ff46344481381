#include "bench_cases.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "allocation_hooks.h"
#include "loops.h"
#include "module_library.h"
#include "simd_kernels.h"
#include "touch_floor.h"

namespace ringbench {
namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "ring bench: %s\n", message.c_str());
  std::exit(1);
}

// Loaded once, and kept until the process ends, after every instance.
const sehost::ModuleLibrary& library(int inputs) {
  static std::map<int, std::unique_ptr<sehost::ModuleLibrary>> loaded;
  auto& slot = loaded[inputs];
  if (!slot) {
    const std::string path =
        std::string(RING_PLUGIN_DIR) + "/kvd_ring" + std::to_string(inputs) + ".sem";
    std::string error;
    slot = sehost::ModuleLibrary::load(path, &error);
    if (!slot) fail(error);
    // On Windows its allocator goes through the host, before any instance,
    // so that a benchmark can place instances against a no-access page
    // (page_heap.h); otherwise the host serves it from the same heap.
    sehost::watch_allocations(*slot);
  }
  return *slot;
}

float random_sample(std::mt19937& random, bool denormal) {
  std::uniform_real_distribution<float> magnitude(0.5f, 2.0f);
  float value = magnitude(random);
  if (denormal) value *= 1e-39f;
  return (random() & 1) ? -value : value;
}

long round_up_64(long bytes) { return (bytes + 63) / 64 * 64; }

}  // namespace

const char* samples_name(Samples samples) {
  switch (samples) {
    case Samples::normal: return "normal";
    case Samples::a_denormal: return "a_denormal";
    case Samples::all_denormal: return "all_denormal";
  }
  return "?";
}

Buffers::Buffers(int inputs, long block, unsigned offset, Samples samples) {
  // Buffers two cache lines apart beyond their length, so that they do not
  // all sit at one offset within a 4 KiB page (loads and stores at equal
  // page offsets are falsely taken as dependent by the processor).
  const long stride = round_up_64(block * long(sizeof(float))) + 128;
  m_storage.resize(size_t(stride) * (inputs + 1) + 64);
  uintptr_t base = reinterpret_cast<uintptr_t>(m_storage.data());
  base = (base + 63) / 64 * 64 + offset;

  std::mt19937 random(20240601u + unsigned(inputs) * 1000u + unsigned(block));
  for (int k = 0; k < inputs; ++k) {
    float* samples_k = reinterpret_cast<float*>(base + uintptr_t(stride) * k);
    const bool denormal = samples == Samples::all_denormal || (samples == Samples::a_denormal && k == 0);
    for (long i = 0; i < block; ++i) samples_k[i] = random_sample(random, denormal);
    m_inputs.push_back(samples_k);
  }
  m_output = reinterpret_cast<float*>(base + uintptr_t(stride) * inputs);
}

ShippedInstance::ShippedInstance(int inputs, long block, Buffers& buffers)
    : m_host(new sehost::StandInHost(library(inputs))) {
  if (!m_host->create()) fail("makeModule gave no instance of kvd_ring" + std::to_string(inputs));
  m_host->setBlockSize(block);
  m_host->open();
  for (int k = 0; k < inputs; ++k) m_host->bindBuffer(k, buffers.input(k));
  m_host->bindBuffer(inputs, buffers.output());
  // One call through the stand-in host writes the pin variables; from then
  // on the entry is called directly.
  m_host->process(0, block);
  m_process = m_host->processFunction();
  m_object = m_host->object();
}

std::vector<Variant> variants_for(int inputs, const ring::CpuFeatures& cpu) {
  const int row = ring::build_row(inputs);
  std::vector<Variant> list = {{"shipped", nullptr},
                               {"plain", plain_loops().by_row[row]},
                               {"compiler", vectorized_loops().by_row[row]}};
  for (ring::Path path : {ring::Path::sse2, ring::Path::avx2, ring::Path::avx512})
    if (ring::path_supported(path, cpu)) list.push_back({ring::path_name(path), simd_kernel(inputs, path)});
  list.push_back({"convert", conversion_floor(inputs, cpu), false});
  list.push_back({"floor", touch_floor(inputs, cpu), false});
  return list;
}

Case::Case(int inputs, long block, bool aligned, Samples samples)
    : m_inputs(inputs),
      m_block(block),
      m_aligned(aligned),
      m_samples(samples),
      m_buffers(inputs, block, aligned ? 0 : 4, samples),
      m_shipped(inputs, block, m_buffers) {}

bool Case::same_as_shipped(const Variant& variant) {
  float* output = m_buffers.output();
  m_shipped.process(m_block);
  const std::vector<float> expected(output, output + m_block);
  std::memset(output, 0xff, sizeof(float) * m_block);
  run(variant);
  return std::memcmp(expected.data(), output, sizeof(float) * m_block) == 0;
}

std::string case_name(const Case& c) {
  return "N" + std::to_string(c.inputs()) + "/B" + std::to_string(c.block()) + "/" +
         (c.aligned() ? "aligned" : "unaligned");
}

}  // namespace ringbench
