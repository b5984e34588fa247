// Cost of one JFR data report of the largest size sent (10 MiB of recording):
// serialization into the gzip stream at level 7, against the same bytes
// through zlib directly, and serialization alone.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>

#include "ZRA_ZlibStream.h"
#include "qor-protocol.pb.h"

namespace qor = com::trelvo::ostrel::profiler::qor::v1;

namespace {

constexpr size_t RECORDING_SIZE = 10 * 1024 * 1024;
constexpr int API_TOKENS = 5000;

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Recording-like content: a chunk header, then event records (size, type,
// ticks as growing varints, duration, thread, stack id, a few fields), every
// so often a constant pool of class and method names, and some noise for the
// parts of a recording that barely compress. Seeded, so every run is alike.
std::string recording() {
  static const char* packages[] = {"java/lang/", "java/util/concurrent/", "org/springframework/web/", "io/netty/channel/",
                                   "com/example/shop/"};
  static const char* classes[] = {"Thread", "ThreadPoolExecutor$Worker", "DispatcherServlet", "NioEventLoop",
                                  "OrderService", "HashMap", "AbstractChannelHandlerContext", "CartRepository"};
  static const char* methods[] = {"run", "runWorker", "doDispatch", "processSelectedKeys", "placeOrder", "get",
                                  "invokeChannelRead", "findById", "<init>", "hashCode"};
  std::mt19937_64 rng(20240601);
  std::string out("FLR\0\0\2\0\1", 8);
  uint64_t ticks = 1700000000000000ULL;
  while (out.size() < RECORDING_SIZE) {
    if (rng() % 512 == 0) {
      // Constant pool: a burst of symbol strings.
      putVarint(out, 1);
      for (int i = 0; i < 64; ++i) {
        std::string name = std::string(packages[rng() % 5]) + classes[rng() % 8] + "." + methods[rng() % 10];
        putVarint(out, 2000 + rng() % 4000);
        putVarint(out, name.size());
        out += name;
      }
    } else if (rng() % 16 == 0) {
      // Noise: hashes, addresses, compressed fragments.
      for (int i = 0; i < 48; ++i) out.push_back(static_cast<char>(rng()));
    } else {
      std::string event;
      putVarint(event, 100 + rng() % 6);  // event type
      ticks += rng() % 20000;
      putVarint(event, ticks);
      putVarint(event, rng() % 5000);         // duration
      putVarint(event, 20 + rng() % 40);      // thread
      putVarint(event, 1 + rng() % 3000);     // stack trace
      putVarint(event, rng() % 4);            // state
      putVarint(event, (rng() % 64) * 4096);  // allocation size or weight
      putVarint(out, event.size() + 1);
      out += event;
    }
  }
  out.resize(RECORDING_SIZE);
  return out;
}

const qor::PData& report() {
  static const qor::PData msg = [] {
    qor::PData m;
    auto* md = m.mutable_metadata();
    md->set_session_id("8c1f3a52-7d0e-4b8a-9d61-2f0c5e7a9b14");
    md->set_process_id("4242");
    md->set_message_type("JFR");
    auto* jfr = m.mutable_payload()->mutable_jfr();
    jfr->set_data(recording());
    auto* bulk = jfr->mutable_api_bulk();
    std::mt19937 rng(7);
    for (int api = 1; api <= 40; ++api) {
      auto& symbol = (*bulk->mutable_api_dictionary())[api];
      symbol.set_api_name("GET /api/v1/resource/" + std::to_string(api));
      symbol.set_rate(0.25f);
    }
    uint64_t start = 1700000000000000000ULL;
    for (int i = 0; i < API_TOKENS; ++i) {
      auto* token = bulk->add_api_token();
      token->set_api_id(1 + rng() % 40);
      token->set_thread_id(20 + rng() % 40);
      token->set_start_time(start + rng() % 60000000000ULL);
      token->set_end_time(token->start_time() + rng() % 2000000000ULL);
    }
    return m;
  }();
  return msg;
}

void zlibGzip(const std::string& in, std::string& out) {
  z_stream z{};
  deflateInit2(&z, 7, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  out.resize(deflateBound(&z, in.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
}

void BM_ReportThroughZlibStream(benchmark::State& state) {
  const qor::PData& msg = report();
  ZRA_ZLIB_OutputStream stream;
  size_t compressed = 0;
  for (auto _ : state) {
    if (!msg.SerializeToZeroCopyStream(stream.get())) state.SkipWithError("serialization failed");
    compressed = stream.str().size();
    benchmark::DoNotOptimize(stream.str().data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(msg.ByteSizeLong()));
  state.counters["ratio"] = static_cast<double>(compressed) / static_cast<double>(msg.ByteSizeLong());
}
BENCHMARK(BM_ReportThroughZlibStream)->Unit(benchmark::kMillisecond);

void BM_SerializedReportThroughZlib(benchmark::State& state) {
  const std::string plain = report().SerializeAsString();
  std::string out;
  for (auto _ : state) {
    zlibGzip(plain, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(plain.size()));
  state.counters["ratio"] = static_cast<double>(out.size()) / static_cast<double>(plain.size());
}
BENCHMARK(BM_SerializedReportThroughZlib)->Unit(benchmark::kMillisecond);

void BM_ReportSerializedOnly(benchmark::State& state) {
  const qor::PData& msg = report();
  ZRA_Buffer_OutputStream stream;
  for (auto _ : state) {
    if (!msg.SerializeToZeroCopyStream(stream.get())) state.SkipWithError("serialization failed");
    benchmark::DoNotOptimize(stream.str().data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(msg.ByteSizeLong()));
}
BENCHMARK(BM_ReportSerializedOnly)->Unit(benchmark::kMillisecond);

}  // namespace
