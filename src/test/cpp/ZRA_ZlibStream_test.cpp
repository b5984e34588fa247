#include "ZRA_ZlibStream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "TestUtil.h"
#include "qor-protocol.pb.h"

namespace qor = com::trelvo::ostrel::profiler::qor::v1;
using zra_test::TempDir;

namespace {

// zlib's own gzip member of `in`: level 7, 32 KiB window, memLevel 8, default
// strategy, in one call.
std::string zlibGzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 7, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Inflates the first gzip member of `in`; `used` is the number of input bytes
// that member took. False when `in` does not start with a complete member.
bool gunzipFirstMember(const std::string& in, std::string* out, size_t* used) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  out->clear();
  char chunk[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof(chunk);
    rc = inflate(&z, Z_NO_FLUSH);
    out->append(chunk, sizeof(chunk) - z.avail_out);
  } while (rc == Z_OK);
  *used = z.total_in;
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

// Recording-like bytes: repeated records with varying numbers, names from a
// small vocabulary and stretches of noise.
std::string recordingBytes(size_t size, unsigned seed) {
  static const char* words[] = {"java/lang/Thread.run", "java/util/HashMap.get", "org/app/Service.handle",
                                "jdk.ExecutionSample", "jdk.ObjectAllocationSample"};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    out += words[rng() % 5];
    for (int i = rng() % 24; i > 0; --i) out.push_back(static_cast<char>(rng()));
  }
  out.resize(size);
  return out;
}

qor::PData jfr(const std::string& data) {
  qor::PData msg;
  msg.mutable_metadata()->set_session_id("s-1");
  msg.mutable_metadata()->set_message_type("JFR");
  msg.mutable_payload()->mutable_jfr()->set_data(data);
  auto* token = msg.mutable_payload()->mutable_jfr()->mutable_api_bulk()->add_api_token();
  token->set_api_id(3);
  token->set_start_time(100);
  return msg;
}

qor::PData telemetry() {
  qor::PData msg;
  msg.mutable_metadata()->set_session_id("s-1");
  auto* bulk = msg.mutable_payload()->mutable_telemetry_generic_data_bulk();
  bulk->set_name("cpu.process");
  auto* value = bulk->add_metrics_values();
  value->set_collect_time(1700000000000ULL);
  value->set_value(12.5f);
  return msg;
}

std::string report(ZRA_ZLIB_OutputStream& stream, const qor::PData& msg) {
  EXPECT_TRUE(msg.SerializeToZeroCopyStream(stream.get()));
  return stream.str();
}

// gzip header without name or time: magic, deflate, no flags, mtime 0, no
// extra flags at level 7, OS Unix.
const std::string GZIP_HEADER("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);

}  // namespace

TEST(ZlibStream, EachReportIsOneMemberIdenticalToZlibLevel7) {
  qor::PData emptyRecord;
  emptyRecord.mutable_payload()->mutable_jfr();
  struct Case {
    const char* name;
    qor::PData msg;
  } cases[] = {
      {"empty binary record", emptyRecord},
      {"telemetry", telemetry()},
      // Past the gzip stream's 64 KiB input buffer, so deflate takes it in parts.
      {"1 MiB recording", jfr(recordingBytes(1 << 20, 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZRA_ZLIB_OutputStream stream;
    std::string member = report(stream, c.msg);
    std::string plain = c.msg.SerializeAsString();
    EXPECT_EQ(member, zlibGzip(plain));
    EXPECT_EQ(member.substr(0, GZIP_HEADER.size()), GZIP_HEADER);
    std::string inflated;
    size_t used = 0;
    ASSERT_TRUE(gunzipFirstMember(member, &inflated, &used));
    EXPECT_EQ(used, member.size());
    EXPECT_EQ(inflated, plain);
  }
}

TEST(ZlibStream, GzipToolAcceptsTheMember) {
  ZRA_ZLIB_OutputStream stream;
  qor::PData msg = jfr(recordingBytes(200000, 2));
  TempDir dir;
  std::string path = dir.path() + "/report.gz";
  {
    std::ofstream out(path, std::ios::binary);
    out << report(stream, msg);
  }
  EXPECT_EQ(std::system(("gzip -t '" + path + "'").c_str()), 0);
  ASSERT_EQ(std::system(("gzip -dc '" + path + "' > '" + dir.path() + "/report'").c_str()), 0);
  EXPECT_EQ(zra_test::readFile(dir.path() + "/report"), msg.SerializeAsString());
}

TEST(ZlibStream, SuccessiveReportsAreIndependentMembers) {
  ZRA_ZLIB_OutputStream stream;
  qor::PData first = jfr(recordingBytes(300000, 3));
  qor::PData second = telemetry();
  std::string firstMember = report(stream, first);
  EXPECT_EQ(firstMember, zlibGzip(first.SerializeAsString()));
  std::string secondMember = report(stream, second);
  EXPECT_EQ(secondMember, zlibGzip(second.SerializeAsString()));
  // Finishing an already finished member changes nothing.
  EXPECT_EQ(stream.str(), secondMember);
  // And back to a large one after a small one.
  EXPECT_EQ(report(stream, first), firstMember);
}

TEST(ZlibStream, AbandonedReportIsClosedBeforeTheNextStarts) {
  ZRA_ZLIB_OutputStream stream;
  // A serialization that stops half-way: enough bytes that deflate has already
  // written into the buffer, then no str().
  auto* abandoned = stream.get();
  std::string noise = recordingBytes(400000, 4);
  size_t written = 0;
  while (written < noise.size()) {
    void* data = nullptr;
    int size = 0;
    ASSERT_TRUE(abandoned->Next(&data, &size));
    size_t n = std::min(noise.size() - written, static_cast<size_t>(size));
    memcpy(data, noise.data() + written, n);
    written += n;
    if (n < static_cast<size_t>(size)) abandoned->BackUp(size - static_cast<int>(n));
  }
  qor::PData next = telemetry();
  EXPECT_EQ(report(stream, next), zlibGzip(next.SerializeAsString()));
}

TEST(ZlibStream, PlainBufferHoldsOnlyTheLastMessage) {
  ZRA_Buffer_OutputStream stream;
  EXPECT_GE(stream.str().capacity(), 8192u);
  qor::PData big = jfr(recordingBytes(100000, 5));
  ASSERT_TRUE(big.SerializeToZeroCopyStream(stream.get()));
  EXPECT_EQ(stream.str(), big.SerializeAsString());
  stream.get();
  EXPECT_TRUE(stream.str().empty());
  EXPECT_GE(stream.str().capacity(), 8192u);
  qor::PData small = telemetry();
  ASSERT_TRUE(small.SerializeToZeroCopyStream(stream.get()));
  EXPECT_EQ(stream.str(), small.SerializeAsString());
}
