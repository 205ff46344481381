// The zoo's one module: a halver with the input "In" and the output "Out",
// built once per row of zoo_modules.h with ZOO_FAULT=<fault>, which switches
// on the one fault that row describes. With ZOO_FAULT=clean it is a
// well-behaved module.
#include <cpuid.h>
#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "SEModuleMain.h"
#include "SEModule_base.h"
#include "zoo_modules.h"

// The row this library is built for: -DZOO_FAULT=<fault> from the build.
#ifndef ZOO_FAULT
#error "build with -DZOO_FAULT=<fault>, one row of zoo_modules.h"
#endif
#define ZOO_PASTE2(a, b) a##b
#define ZOO_PASTE(a, b) ZOO_PASTE2(a, b)
#define ZOO_TEXT2(x) #x
#define ZOO_TEXT(x) ZOO_TEXT2(x)
#define ZOO_NAME "Zoo " ZOO_TEXT(ZOO_FAULT)

#define ZOO_FAULT_INDEX(fault, broken, failing) fault_##fault,
enum Fault { ZOO_MODULES(ZOO_FAULT_INDEX) };
#undef ZOO_FAULT_INDEX
constexpr Fault kFault = ZOO_PASTE(fault_, ZOO_FAULT);

class ZooModule;

// AVX2 with its registers saved by the system (XGETBV as bytes, so that no
// function needs the XSAVE target).
bool has_avx2() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || (c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
  uint32_t xcr0_low, xcr0_high;
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 0x06) != 0x06) return false;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2) != 0;
}

// The float at p through AVX2's masked load of eight: lanes 1 to 7, past p,
// are masked off, so they never fault, wherever they lie.
__attribute__((target("avx2"))) float masked_load_of_one(const float* p) {
  const __m256i first_lane = _mm256_setr_epi32(-1, 0, 0, 0, 0, 0, 0, 0);
  return _mm256_cvtss_f32(_mm256_maskload_ps(p, first_lane));
}

// The processing entry as the host calls it (cdecl, the object first); the
// faulty entries below are thin assembly doors to it.
extern "C" void SE_CDECL zoo_process(ZooModule* module, long start, long count);

#if defined(_WIN32)
#define ZOO_SYMBOL(name) "_" #name
#else
#define ZOO_SYMBOL(name) #name
#endif

extern "C" void zoo_process_popping();   // pops its 12 bytes of arguments
extern "C" void zoo_process_spilling();  // movaps to a frame it assumes aligned
extern "C" void zoo_process_clobbering();  // EBX changed on return
__asm__(
    ".text\n"
    ".globl " ZOO_SYMBOL(zoo_process_popping) "\n"
    ZOO_SYMBOL(zoo_process_popping) ":\n"
    "  pushl 12(%esp)\n"
    "  pushl 12(%esp)\n"
    "  pushl 12(%esp)\n"
    "  call " ZOO_SYMBOL(zoo_process) "\n"
    "  addl $12, %esp\n"
    "  ret $12\n"
    ".globl " ZOO_SYMBOL(zoo_process_spilling) "\n"
    ZOO_SYMBOL(zoo_process_spilling) ":\n"
    "  subl $28, %esp\n"
    "  movaps %xmm0, (%esp)\n"
    "  addl $28, %esp\n"
    "  jmp " ZOO_SYMBOL(zoo_process) "\n"
    ".globl " ZOO_SYMBOL(zoo_process_clobbering) "\n"
    ZOO_SYMBOL(zoo_process_clobbering) ":\n"
    "  pushl 12(%esp)\n"
    "  pushl 12(%esp)\n"
    "  pushl 12(%esp)\n"
    "  call " ZOO_SYMBOL(zoo_process) "\n"
    "  addl $12, %esp\n"
    "  movl $0x0BADF00D, %ebx\n"
    "  ret\n");

// The one working buffer of every instance of the static_scratch row.
constexpr long kScratchSamples = 4096;
float g_scratch[kScratchSamples];

class ZooModule : public SEModule_base {
 public:
  ZooModule(SEHostCallback callback, void* host_ptr) : SEModule_base(callback, host_ptr) {}
  ~ZooModule() override {
    if (kFault != fault_leaks_on_close) delete[] m_history;
    std::free(m_scratch);
  }

  static void describe(SEModuleProperties* properties) {
    if (kFault == fault_stack_text) return describe_from_the_stack(properties);
    properties->name = ZOO_NAME;
    properties->unique_id = ZOO_NAME;
    properties->about = "A module broken on purpose";
  }

  void open() override {
    if (kFault == fault_crashes_in_open) *static_cast<volatile int*>(nullptr) = 1;
    if (kFault == fault_masked_read_past_instance) m_avx2 = has_avx2();
    SEModule_base::open();
    m_history = new (std::nothrow) float[64];
    setSubProcess(entry());
  }

  bool getPinProperties(long index, SEPinProperties* properties) override {
    if (index == 0) {
      properties->name = "In";
      properties->variable_address = &m_in;
      properties->direction = DR_IN;
      properties->datatype = DT_FSAMPLE;
      properties->default_value = "0";
      return true;
    }
    if (index == 1 || kFault == fault_endless_descriptions) {
      properties->name = index == 1 ? "Out" : "More";
      properties->variable_address = index == 1 ? static_cast<void*>(&m_out) : nullptr;
      properties->direction = index == 1 ? DR_OUT : DR_IN;
      properties->datatype = DT_FSAMPLE;
      return true;
    }
    return false;
  }

  // The output runs whenever the input does, else it holds.
  void OnPlugStateChange(SEPin*) override {
    if (kFault == fault_never_announces) return;
    SEPin* input = getPin(0);
    const state_type state = input ? input->getStatus() : ST_STATIC;
    m_state_before = m_state;
    m_state = state;
    const int announced_on = kFault == fault_state_on_input ? 0 : 1;
    if (SEPin* pin = getPin(announced_on)) pin->TransmitStatusChange(SampleClock(), state);
  }

  // Compiled as a member in the callee-cleans convention: its object in ECX.
  void __attribute__((thiscall)) run_as_member(long start, long count) { run(start, count); }

  // ---- per-sample path -------------------------------------------------
  void run(long start, long count) {
    if (count <= 0) return;
    const float* in = m_in + start;
    float* out = m_out + start;
    if (kFault == fault_static_scratch) {
      for (long done = 0; done < count; done += kScratchSamples) {
        const long samples = count - done < kScratchSamples ? count - done : kScratchSamples;
        for (long i = 0; i < samples; ++i) g_scratch[i] = in[done + i] * 0.5f;
        for (long i = 0; i < samples; ++i) out[done + i] = g_scratch[i];
      }
      return;
    }
    for (long i = 0; i < count; ++i) out[i] = in[i] * 0.5f;

    // A fade-in after a one-shot change, one sample too long for a run of 16.
    if (kFault == fault_late_overrun && m_state_before == ST_ONE_SHOT && m_state == ST_RUNNING &&
        count == 16)
      out[count] = 0.0f;

    if (kFault == fault_write_past_run) out[count] = 0.0f;
    if (kFault == fault_write_input) m_in[start] = 1.0f;
    if (kFault == fault_read_past_run) m_sink = in[count];
    if (kFault == fault_masked_read_past_instance && m_avx2) {
      // The instance's last word, its masked-off lanes past the instance.
      const float* last = reinterpret_cast<const float*>(reinterpret_cast<const char*>(this) +
                                                         sizeof(ZooModule)) - 1;
      m_sink = masked_load_of_one(last);
    }
    if (kFault == fault_changes_mxcsr) _mm_setcsr(_mm_getcsr() | 0x8040u);
    if (kFault == fault_allocates_in_process) {
      std::free(m_scratch);
      m_scratch = std::malloc(static_cast<size_t>(count) * sizeof(float));
    }
    if (kFault == fault_hangs_in_process) {
      while (m_spin) {
      }
    }
    if (kFault == fault_imports_gcc_runtime) {
      // A 64-bit division: a libgcc helper, imported from its DLL here.
      m_sum = m_sum / static_cast<uint64_t>(count + m_divisor);
    }
  }

 private:
  // The texts handed over point into this function's frame, gone once it returns.
  __attribute__((noinline)) static void describe_from_the_stack(SEModuleProperties* properties) {
    volatile char name[32] = {};
    const char* text = ZOO_NAME;
    for (int i = 0; text[i] != '\0' && i < 31; ++i) name[i] = text[i];
    properties->name = const_cast<const char*>(name);
    properties->unique_id = ZOO_NAME;
    properties->about = "A module broken on purpose";
  }

  process_function_ptr entry() {
    if (kFault == fault_thiscall_process) {
      // The member's pointer: its code word first, as for any non-virtual member.
      void (__attribute__((thiscall)) ZooModule::*member)(long, long) = &ZooModule::run_as_member;
      process_function_ptr function;
      static_assert(sizeof function == sizeof member, "two words");
      std::memcpy(&function, &member, sizeof member);
      return function;
    }
    const void* door = nullptr;
    if (kFault == fault_pops_arguments) door = reinterpret_cast<const void*>(&zoo_process_popping);
    if (kFault == fault_aligned_spill) door = reinterpret_cast<const void*>(&zoo_process_spilling);
    if (kFault == fault_clobbers_ebx) door = reinterpret_cast<const void*>(&zoo_process_clobbering);
    if (door == nullptr) door = reinterpret_cast<const void*>(&zoo_process);
    // A pointer to a non-virtual member: the entry's address, then no
    // adjustment of the object pointer.
    const uint32_t words[2] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(door)), 0};
    process_function_ptr function;
    static_assert(sizeof function == sizeof words, "two words");
    std::memcpy(&function, words, sizeof words);
    return function;
  }

  float* m_in = nullptr;
  float* m_out = nullptr;
  float* m_history = nullptr;
  void* m_scratch = nullptr;
  volatile float m_sink = 0.0f;
  volatile int m_spin = 1;
  volatile uint64_t m_sum = 0x123456789ull;
  volatile long m_divisor = 1;
  bool m_avx2 = false;
  state_type m_state = ST_STATIC;
  state_type m_state_before = ST_STATIC;
};

extern "C" void SE_CDECL zoo_process(ZooModule* module, long start, long count) {
  module->run(start, count);
}

namespace se_module_class {

void describe(SEModuleProperties* properties) { ZooModule::describe(properties); }

SEModule_base* create(SEHostCallback callback, void* host_ptr) {
  return new (std::nothrow) ZooModule(callback, host_ptr);
}

}  // namespace se_module_class
