#pragma once
// A benchmark reports a figure only for work that was done: a run whose check failed calls
// state.SkipWithError, which prints the error in place of the figure, and the program then ends
// with status 1 so that the script around it fails too.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <vector>

namespace velmora::bench {

inline bool& any_run_failed() {
  static bool failed = false;
  return failed;
}

// As the library's own console output: colours on a terminal only, counters on the line.
template <class Base = benchmark::ConsoleReporter>
class FailOnErrorReporter : public Base {
 public:
  FailOnErrorReporter() : Base(::isatty(1) ? benchmark::ConsoleReporter::OO_Color : benchmark::ConsoleReporter::OO_None) {}
  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
    for (const auto& r : runs)
      if (r.error_occurred) any_run_failed() = true;
    Base::ReportRuns(runs);
  }
};

// Runs the registered benchmarks through `reporter`; the exit status for main.
inline int run_benchmarks(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return any_run_failed() ? 1 : 0;
}

}  // namespace velmora::bench

#define VELMORA_BENCH_MAIN()                                       \
  int main(int argc, char** argv) {                                \
    velmora::bench::FailOnErrorReporter<> reporter;                \
    return velmora::bench::run_benchmarks(argc, argv, reporter);   \
  }
