/* g++ has no libFuzzer instrumentation, but it can call __sanitizer_cov_trace_pc at every edge
 * (-fsanitize-coverage=trace-pc). libFuzzer's own handler for that call only aborts, so this one
 * takes its place (linked first, with multiple definitions allowed): it folds each call site
 * into a table of 8-bit counters that libFuzzer reads as an extra counter region. */
#include <stddef.h>
#include <stdint.h>

#define VM_COUNTERS (1u << 16)

static uint8_t vm_counters[VM_COUNTERS];

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

__attribute__((no_sanitize_address, no_sanitize_coverage)) void __sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  pc ^= pc >> 17;
  pc *= 0x9E3779B97F4A7C15ull;
  vm_counters[(pc >> 48) & (VM_COUNTERS - 1)]++;
}

__attribute__((constructor, no_sanitize_coverage)) static void vm_register_counters(void) {
  __sanitizer_cov_8bit_counters_init(vm_counters, vm_counters + VM_COUNTERS);
}

/* g++ also reports floating-point comparisons (the image resampler's, linked into every target)
 * to hooks libFuzzer does not define; they carry no useful guidance, so they are no-ops. */
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
