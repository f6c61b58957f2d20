#pragma once
// A benchmark reports a figure only for work that was done: a run whose check failed calls
// state.SkipWithError, which prints the error in place of the figure, and the program then ends
// with status 1 so that the script around it fails too.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace velmora::bench {

inline bool& any_run_failed() {
  static bool failed = false;
  return failed;
}

template <class Base>
class FailOnErrorReporter : public Base {
 public:
  using Base::Base;
  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
    for (const auto& r : runs)
      if (r.error_occurred) any_run_failed() = true;
    Base::ReportRuns(runs);
  }
};

// Runs the registered benchmarks, printed as the library prints them (console, or JSON with
// --benchmark_format=json); the exit status for main.
inline int run_benchmarks(int argc, char** argv) {
  bool json = false;
  for (int i = 1; i < argc; ++i) json = json || std::string_view(argv[i]) == "--benchmark_format=json";
  benchmark::Initialize(&argc, argv);
  if (json) {
    FailOnErrorReporter<benchmark::JSONReporter> reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    FailOnErrorReporter<benchmark::ConsoleReporter> reporter(::isatty(1) ? benchmark::ConsoleReporter::OO_Color
                                                                          : benchmark::ConsoleReporter::OO_None);
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  benchmark::Shutdown();
  return any_run_failed() ? 1 : 0;
}

}  // namespace velmora::bench

#define VELMORA_BENCH_MAIN() \
  int main(int argc, char** argv) { return velmora::bench::run_benchmarks(argc, argv); }
