// Measuring per-frame work beside a reference in the same run: wall time and process CPU time
// (all threads) per run, and the median of a repetition's values.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

inline double processCpuSeconds() {
  timespec time{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// Keeps the compiler from dropping work whose result is not otherwise used.
inline void keep(const void* pointer) { asm volatile("" : : "r"(pointer) : "memory"); }

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Measure {
  double milliseconds = 0;  // per run
  double cpuMilliseconds = 0;
};

// `runs` calls of `work`, timed together.
template <class Work>
Measure measure(int runs, Work work) {
  const double cpu = processCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) work();
  return Measure{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / runs,
                 (processCpuSeconds() - cpu) * 1000 / runs};
}

}  // namespace bench
