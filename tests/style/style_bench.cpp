// What a full-screen view pays per frame for measuring, cutting and framing.
#include <benchmark/benchmark.h>

#include <string>

#include "style/style.hpp"

namespace brovik::style {
namespace {

const std::string kPlainLine(200, 'x');

std::string StyledLine() {
  SetColorProfile(Profile::TrueColor);
  std::string line;
  for (int i = 0; i < 20; ++i)
    line += Style().Bold().Foreground("#3498db").Render("⣾ session") + " ✓ 🚨 ";
  return line;
}

void BM_WidthPlain(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Width(kPlainLine));
}
BENCHMARK(BM_WidthPlain);

void BM_WidthStyled(benchmark::State& state) {
  const std::string line = StyledLine();
  for (auto _ : state) benchmark::DoNotOptimize(Width(line));
}
BENCHMARK(BM_WidthStyled);

void BM_TruncateStyled(benchmark::State& state) {
  const std::string line = StyledLine();
  for (auto _ : state) benchmark::DoNotOptimize(Truncate(line, 80));
}
BENCHMARK(BM_TruncateStyled);

void BM_RenderBox(benchmark::State& state) {
  SetColorProfile(Profile::TrueColor);
  const Style bold = Style().Bold();
  std::string block = "Status for session\n3f2a9c1e-7d4b-4e8a-9f6c-2b1d0e5a7c3f\n\n";
  for (const char* label : {"Device:            ", "Platform:          ", "Device IP:         ",
                            "Connected at:      ", "Device status:     "})
    block += bold.Render(label) + "value\n";
  const Style box = Style().Border(NormalBorder()).BorderForeground("240").Padding(1, 2);
  for (auto _ : state) benchmark::DoNotOptimize(box.Render(block));
}
BENCHMARK(BM_RenderBox);

void BM_RenderWrappedErrorBox(benchmark::State& state) {
  SetColorProfile(Profile::TrueColor);
  const Style box = Style()
                        .Foreground("#e74c3c")
                        .Background("#0F0F0F")
                        .Border(NormalBorder())
                        .BorderForeground("240")
                        .Padding(1, 2)
                        .Width(78);
  const std::string text =
      "ERROR: failed to connect to jump host: dial tcp 127.0.0.1:2222: connect: connection refused; "
      "the lab service could not be reached from this machine, check the network and try again";
  for (auto _ : state) benchmark::DoNotOptimize(box.Render(text));
}
BENCHMARK(BM_RenderWrappedErrorBox);

}  // namespace
}  // namespace brovik::style

BENCHMARK_MAIN();
