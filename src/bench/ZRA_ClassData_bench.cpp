// Parsing class files as the class-file-load hook will, for every class the
// application loads: JDK 17's java.base, each class copied and validated.
// Counters: the classes, and the median over classes of one class's parse.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ZRA_ClassData.h"

namespace {

using Bytes = std::vector<unsigned char>;

const std::vector<Bytes>& javaBase() {
  static const std::vector<Bytes> classes = [] {
    std::vector<Bytes> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(ZRA_JAVA_BASE_DIR, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() != ".class") continue;
      std::ifstream in(it->path(), std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }();
  return classes;
}

// Parse only, or parse and read what an instrumenting hook reads first: the
// class name and each method's name, descriptor and code length.
int load(const Bytes& b, bool walk) {
  ZRA_ClassData image(b.data(), static_cast<unsigned int>(b.size()));
  if (!walk) return image.Parsed() ? 1 : 0;
  size_t sum = image.ClassName().size();
  for (int m = 0; m < image.MethodCount(); ++m) {
    ZRA_ClassData::ZRA_MethodData method = image.Method(m);
    sum += method.Name().size() + method.Descriptor().size();
    for (int a = 0; a < method.AttributeCount(); ++a) {
      ZRA_ClassData::ZRA_AttributeData att = method.Attribute(a);
      if (att.Name() == "Code") sum += ZRA_ClassData::ZRA_CodeAttribute(&image, att.offset()).CodeLength();
    }
  }
  return static_cast<int>(sum);
}

double medianClassNanos(bool walk) {
  const std::vector<Bytes>& classes = javaBase();
  std::vector<double> perClass;
  for (const Bytes& b : classes) {
    double runs[5];
    for (double& r : runs) {
      auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(load(b, walk));
      r = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    std::sort(std::begin(runs), std::end(runs));
    perClass.push_back(runs[2]);
  }
  std::sort(perClass.begin(), perClass.end());
  return perClass.empty() ? 0 : perClass[perClass.size() / 2];
}

void javaBaseBench(benchmark::State& state, bool walk) {
  const std::vector<Bytes>& classes = javaBase();
  for (auto _ : state) {
    for (const Bytes& b : classes) benchmark::DoNotOptimize(load(b, walk));
  }
  state.counters["classes"] = static_cast<double>(classes.size());
  state.counters["class_median_ns"] = medianClassNanos(walk);
}

void BM_ParseJavaBase(benchmark::State& state) { javaBaseBench(state, false); }
void BM_ParseAndWalkMethodsJavaBase(benchmark::State& state) { javaBaseBench(state, true); }

}  // namespace

BENCHMARK(BM_ParseJavaBase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndWalkMethodsJavaBase)->Unit(benchmark::kMillisecond);
