// Shared by the benchmark programs that print ratios against a floor measured in the same
// run: interleaved repetitions, and a reporter that keeps each benchmark's times.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace kiv::bench {

// benchmark::Initialize with five interleaved repetitions of every benchmark, so that the
// machine's drift (first touches of fresh memory cost very differently from minute to minute
// on virtual machines) affects floors and measured code alike. Options given on the command
// line still win.
inline void initialize_interleaved(int argc, char** argv) {
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char repetitions[] = "--benchmark_repetitions=5";
  std::vector<char*> arguments(argv, argv + argc);
  arguments.insert(arguments.begin() + 1, {interleave, repetitions});
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
}

// Console output, plus each benchmark's real and CPU time per iteration for the ratios: the
// repetition with the median real time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double real = 0;
    double cpu = 0;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        const auto iterations = static_cast<double>(run.iterations);
        samples_[run.run_name.function_name].push_back(
            {run.real_accumulated_time / iterations, run.cpu_accumulated_time / iterations});
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  Times times(const std::string& name) const {
    const auto found = samples_.find(name);
    if (found == samples_.end() || found->second.empty()) return {};
    std::vector<Times> samples = found->second;
    const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end(),
                     [](const Times& a, const Times& b) { return a.real < b.real; });
    return *middle;
  }

 private:
  std::map<std::string, std::vector<Times>> samples_;
};

}  // namespace kiv::bench
