// The wire schemas: every message kind the agent builds against bytes worked
// out by hand from field numbers and wire types, and against protoc's own
// reading of the schema files (--decode_raw, --encode).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>

#include "TestUtil.h"
#include "common.pb.h"
#include "control.pb.h"
#include "profile-data.pb.h"
#include "qor-protocol.pb.h"

namespace qor = com::trelvo::ostrel::profiler::qor::v1;
namespace old_control = com::trelvo::ostrel::profiler::protocol::control;
namespace old_data = com::trelvo::ostrel::profiler::protocol::data;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using zra_test::TempDir;

namespace {

std::string raw(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Runs protoc with its input and output redirected; returns its exit status.
int protoc(const std::string& args, const std::string& in, const std::string& out) {
  std::string cmd = std::string(ZRA_PROTOC) + " " + args + " < '" + in + "' > '" + out + "' 2>&1";
  return std::system(cmd.c_str());
}

std::string decodeRaw(const std::string& bytes) {
  TempDir dir;
  writeFile(dir.path() + "/msg.bin", bytes);
  int rc = protoc("--decode_raw", dir.path() + "/msg.bin", dir.path() + "/msg.txt");
  std::string text = zra_test::readFile(dir.path() + "/msg.txt");
  return rc == 0 ? text : "protoc failed: " + text;
}

// Encodes a text-format message of qor-protocol.proto with protoc.
std::string encode(const std::string& type, const std::string& text) {
  TempDir dir;
  writeFile(dir.path() + "/msg.txt", text);
  std::string args = std::string("-I ") + ZRA_PROTO_DIR + " --encode=com.trelvo.ostrel.profiler.qor.v1." + type +
                     " qor-protocol.proto";
  int rc = protoc(args, dir.path() + "/msg.txt", dir.path() + "/msg.bin");
  std::string bin = zra_test::readFile(dir.path() + "/msg.bin");
  EXPECT_EQ(rc, 0) << bin;
  return bin;
}

qor::PControlResponse sessionStarted() {
  qor::PControlResponse msg;
  auto* md = msg.mutable_metadata();
  md->set_session_id("s-1");
  md->set_process_id("4242");
  md->set_process_type(qor::JVM);
  md->set_platform_type(qor::KUBERNETES);
  (*md->mutable_additional_params())["tenantId"] = "t9";
  md->set_message_type("ProfilingSessionStarted");
  auto* started = msg.mutable_payload()->mutable_profiling_session_started();
  started->set_start_profiling_timestamp(1700000000050LL);
  auto* host = started->add_data();
  host->set_name("HostInformation");
  (*host->mutable_values())["os.name"] = "Linux";
  started->add_data()->set_name("Dependencies");
  return msg;
}

qor::PControlResponse sessionStopped() {
  qor::PControlResponse msg;
  auto* stopped = msg.mutable_payload()->mutable_profiling_session_stopped();
  stopped->set_timestamp(1700000002000LL);
  stopped->set_stop(qor::EXPIRED);
  return msg;
}

qor::PControlResponse compiledClassFile() {
  qor::PControlResponse msg;
  msg.mutable_payload()->mutable_compiled_class_file()->set_compiledclassfile(raw({0xca, 0xfe, 0xba, 0xbe}));
  return msg;
}

qor::PData jfrReport() {
  qor::PData msg;
  auto* md = msg.mutable_metadata();
  md->set_session_id("s-1");
  md->set_process_id("4242");
  md->set_message_type("JFR");
  auto* jfr = msg.mutable_payload()->mutable_jfr();
  jfr->set_data(raw({0x01, 0x02, 0x00, 0xff}));
  auto* bulk = jfr->mutable_api_bulk();
  auto& symbol = (*bulk->mutable_api_dictionary())[3];
  symbol.set_api_name("GET /a");
  symbol.set_rate(0.5f);
  auto* token = bulk->add_api_token();
  token->set_api_id(3);
  token->set_thread_id(7);
  token->set_start_time(100);
  token->set_end_time(300);
  token = bulk->add_api_token();
  token->set_api_id(3);
  token->set_thread_id(0);
  token->set_start_time(150);
  token->set_end_time(300);
  return msg;
}

qor::PData jfrTooLarge() {
  qor::PData msg;
  msg.mutable_payload()->mutable_jfr()->set_error_msg("JFR file size exceeds the limit 10m.");
  return msg;
}

qor::PData telemetryBulk() {
  qor::PData msg;
  auto* md = msg.mutable_metadata();
  md->set_session_id("s-1");
  md->set_message_type("TelemetryGenericDataBulk");
  auto* bulk = msg.mutable_payload()->mutable_telemetry_generic_data_bulk();
  bulk->set_bulk_start_timestamp(1700000000000ULL);
  bulk->set_bulk_end_timestamp(1700000001000ULL);
  bulk->set_name("cpu.process");
  auto* value = bulk->add_metrics_values();
  value->set_collect_time(1700000000000ULL);
  value->set_value(12.5f);
  value = bulk->add_metrics_values();
  value->set_collect_time(1700000001000ULL);
  value->set_value(0.0f);
  return msg;
}

struct BuiltCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> build;
  std::string bytes;
  std::string decoded;
};

template <typename M>
std::function<std::unique_ptr<Message>()> builder(M (*make)()) {
  return [make] { return std::unique_ptr<Message>(new M(make())); };
}

// Varints of the millisecond times used above.
const std::string T_050 = raw({0xb2, 0xd0, 0x95, 0xff, 0xbc, 0x31});  // 1700000000050
const std::string T_000 = raw({0x80, 0xd0, 0x95, 0xff, 0xbc, 0x31});  // 1700000000000
const std::string T_1000 = raw({0xe8, 0xd7, 0x95, 0xff, 0xbc, 0x31});  // 1700000001000
const std::string T_2000 = raw({0xd0, 0xdf, 0x95, 0xff, 0xbc, 0x31});  // 1700000002000

const BuiltCase builtCases[] = {
    {"session started", builder(sessionStarted),
     // Metadata (54 bytes): session_id, process_id, platform_type 2, one
     // additional_params entry, message_type; process_type JVM (0) is not written.
     raw({0x0a, 0x36}) + raw({0x0a, 0x03}) + "s-1" + raw({0x1a, 0x04}) + "4242" + raw({0x28, 0x02}) +
         raw({0x3a, 0x0e, 0x0a, 0x08}) + "tenantId" + raw({0x12, 0x02}) + "t9" + raw({0x42, 0x17}) +
         "ProfilingSessionStarted" +
         // Payload (62) > profiling_session_started (60) > timestamp, two elements.
         raw({0x12, 0x3e, 0x0a, 0x3c, 0x08}) + T_050 + raw({0x12, 0x23, 0x0a, 0x0f}) + "HostInformation" +
         raw({0x12, 0x10, 0x0a, 0x07}) + "os.name" + raw({0x12, 0x05}) + "Linux" + raw({0x12, 0x0e, 0x0a, 0x0c}) +
         "Dependencies",
     "1 {\n"
     "  1: \"s-1\"\n"
     "  3: \"4242\"\n"
     "  5: 2\n"
     "  7 {\n"
     "    1: \"tenantId\"\n"
     "    2: \"t9\"\n"
     "  }\n"
     "  8: \"ProfilingSessionStarted\"\n"
     "}\n"
     "2 {\n"
     "  1 {\n"
     "    1: 1700000000050\n"
     "    2 {\n"
     "      1: \"HostInformation\"\n"
     "      2 {\n"
     "        1: \"os.name\"\n"
     "        2: \"Linux\"\n"
     "      }\n"
     "    }\n"
     "    2 {\n"
     "      1: \"Dependencies\"\n"
     "    }\n"
     "  }\n"
     "}\n"},
    {"session stopped", builder(sessionStopped),
     raw({0x12, 0x0b, 0x12, 0x09, 0x08}) + T_2000 + raw({0x10, 0x01}),
     "2 {\n"
     "  2 {\n"
     "    1: 1700000002000\n"
     "    2: 1\n"
     "  }\n"
     "}\n"},
    {"compiled class file", builder(compiledClassFile), raw({0x12, 0x08, 0x3a, 0x06, 0x0a, 0x04, 0xca, 0xfe, 0xba, 0xbe}),
     "2 {\n"
     "  7 {\n"
     "    1: \"\\312\\376\\272\\276\"\n"
     "  }\n"
     "}\n"},
    {"JFR with API bulk", builder(jfrReport),
     raw({0x0a, 0x10, 0x0a, 0x03}) + "s-1" + raw({0x1a, 0x04}) + "4242" + raw({0x42, 0x03}) + "JFR" +
         // Payload (50) > jfr (48) > data, api_bulk (40).
         raw({0x12, 0x32, 0x42, 0x30, 0x0a, 0x04, 0x01, 0x02, 0x00, 0xff, 0x12, 0x28}) +
         // api_dictionary entry 3 -> {"GET /a", 0.5f}; a map entry writes its key and value.
         raw({0x0a, 0x11, 0x08, 0x03, 0x12, 0x0d, 0x0a, 0x06}) + "GET /a" + raw({0x15, 0x00, 0x00, 0x00, 0x3f}) +
         // Two tokens; the second has thread_id 0, which is not written.
         raw({0x12, 0x09, 0x08, 0x03, 0x10, 0x07, 0x18, 0x64, 0x20, 0xac, 0x02}) +
         raw({0x12, 0x08, 0x08, 0x03, 0x18, 0x96, 0x01, 0x20, 0xac, 0x02}),
     "1 {\n"
     "  1: \"s-1\"\n"
     "  3: \"4242\"\n"
     "  8: \"JFR\"\n"
     "}\n"
     "2 {\n"
     "  8 {\n"
     "    1: \"\\001\\002\\000\\377\"\n"
     "    2 {\n"
     "      1 {\n"
     "        1: 3\n"
     "        2 {\n"
     "          1: \"GET /a\"\n"
     "          2: 0x3f000000\n"
     "        }\n"
     "      }\n"
     "      2 {\n"
     "        1: 3\n"
     "        2: 7\n"
     "        3: 100\n"
     "        4: 300\n"
     "      }\n"
     "      2 {\n"
     "        1: 3\n"
     "        3: 150\n"
     "        4: 300\n"
     "      }\n"
     "    }\n"
     "  }\n"
     "}\n"},
    {"JFR too large", builder(jfrTooLarge),
     raw({0x12, 0x28, 0x42, 0x26, 0x1a, 0x24}) + "JFR file size exceeds the limit 10m.",
     "2 {\n"
     "  8 {\n"
     "    3: \"JFR file size exceeds the limit 10m.\"\n"
     "  }\n"
     "}\n"},
    {"telemetry bulk", builder(telemetryBulk),
     raw({0x0a, 0x1f, 0x0a, 0x03}) + "s-1" + raw({0x42, 0x18}) + "TelemetryGenericDataBulk" +
         // Payload (52) > telemetry_generic_data_bulk (50).
         raw({0x12, 0x34, 0x0a, 0x32, 0x08}) + T_000 + raw({0x10}) + T_1000 + raw({0x1a, 0x0b}) + "cpu.process" +
         raw({0x22, 0x0c, 0x08}) + T_000 + raw({0x15, 0x00, 0x00, 0x48, 0x41}) +
         // value 0.0 is not written.
         raw({0x22, 0x07, 0x08}) + T_1000,
     "1 {\n"
     "  1: \"s-1\"\n"
     "  8: \"TelemetryGenericDataBulk\"\n"
     "}\n"
     "2 {\n"
     "  1 {\n"
     "    1: 1700000000000\n"
     "    2: 1700000001000\n"
     "    3: \"cpu.process\"\n"
     "    4 {\n"
     "      1: 1700000000000\n"
     "      2: 0x41480000\n"
     "    }\n"
     "    4 {\n"
     "      1: 1700000001000\n"
     "    }\n"
     "  }\n"
     "}\n"},
};

}  // namespace

TEST(Wire, MessagesTheAgentBuildsHaveTheHandWrittenBytes) {
  for (const auto& c : builtCases) {
    SCOPED_TRACE(c.name);
    auto built = c.build();
    std::string bytes = built->SerializeAsString();
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(decodeRaw(bytes), c.decoded);

    // The hand-written bytes read back as the message built, zero fields included.
    std::unique_ptr<Message> parsed(built->New());
    ASSERT_TRUE(parsed->ParseFromArray(c.bytes.data(), static_cast<int>(c.bytes.size())));
    EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *built)) << parsed->DebugString();
  }
}

TEST(Wire, ZeroScalarsAreNotWrittenAndReadBackAsZero) {
  qor::PData::TelemetryGenericDataBulk::MetricsValue value;
  value.set_collect_time(5);
  value.set_value(0.0f);
  EXPECT_EQ(value.SerializeAsString(), raw({0x08, 0x05}));

  qor::PData::ApiBulk::ApiToken token;
  token.set_api_id(1);
  token.set_thread_id(0);
  EXPECT_EQ(token.SerializeAsString(), raw({0x08, 0x01}));
  ASSERT_TRUE(token.ParseFromString(raw({0x08, 0x01})));
  EXPECT_EQ(token.thread_id(), 0);

  // A message holding only zero values, and an empty binary record, still
  // produce valid (nearly empty) messages.
  qor::PData empty;
  empty.mutable_payload()->mutable_jfr();
  EXPECT_EQ(empty.SerializeAsString(), raw({0x12, 0x02, 0x42, 0x00}));
  qor::PData parsed;
  ASSERT_TRUE(parsed.ParseFromString(raw({0x12, 0x02, 0x42, 0x00})));
  EXPECT_EQ(parsed.payload().data_case(), qor::PData::Payload::kJfr);
  EXPECT_TRUE(parsed.payload().jfr().data().empty());
  EXPECT_FALSE(parsed.payload().jfr().has_api_bulk());
}

namespace {
// Metadata with a conversation id and one additional parameter, then a start
// request with a repeated key, an unknown key number (42) and one API.
const std::string START_REQUEST =
    raw({0x0a, 0x28, 0x0a, 0x03}) + "s-1" + raw({0x32, 0x03}) + "c-7" + raw({0x3a, 0x1c, 0x0a, 0x16}) +
    "sessionDurationSeconds" + raw({0x12, 0x02}) + "60" + raw({0x12, 0x23, 0x0a, 0x21, 0x08}) +
    raw({0xfb, 0xd0, 0x95, 0xff, 0xbc, 0x31}) +  // 1700000000123
    raw({0x12, 0x04, 0x08, 0x02, 0x10, 0x0a}) + raw({0x12, 0x04, 0x08, 0x02, 0x10, 0x14}) +
    raw({0x12, 0x04, 0x08, 0x2a, 0x10, 0x01}) + raw({0x1a, 0x06}) + "GET /a";

void expectStartRequest(const std::string& bytes) {
  qor::PControlRequest req;
  ASSERT_TRUE(req.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_EQ(req.metadata().session_id(), "s-1");
  EXPECT_EQ(req.metadata().conversation_id(), "c-7");
  ASSERT_EQ(req.metadata().additional_params().size(), 1u);
  EXPECT_EQ(req.metadata().additional_params().at("sessionDurationSeconds"), "60");
  ASSERT_EQ(req.payload().data_case(), qor::PControlRequest::Payload::kStartProfilingSession);
  const auto& start = req.payload().start_profiling_session();
  EXPECT_EQ(start.gateway_time(), 1700000000123LL);
  ASSERT_EQ(start.profile_details_size(), 3);
  EXPECT_EQ(start.profile_details(0).key(), qor::PControlRequest::CPU);
  EXPECT_EQ(start.profile_details(0).value(), 10);
  EXPECT_EQ(start.profile_details(1).key(), qor::PControlRequest::CPU);
  EXPECT_EQ(start.profile_details(1).value(), 20);
  EXPECT_EQ(static_cast<int>(start.profile_details(2).key()), 42);
  EXPECT_EQ(start.profile_details(2).value(), 1);
  ASSERT_EQ(start.apis_size(), 1);
  EXPECT_EQ(start.apis(0), "GET /a");
}
}  // namespace

TEST(Wire, StartRequestKeepsRepeatedAndUnknownKeysInOrder) {
  expectStartRequest(START_REQUEST);

  // protoc, reading the schema file, encodes the same request to the same bytes.
  std::string encoded = encode("PControlRequest",
                               "metadata { session_id: \"s-1\" conversation_id: \"c-7\"\n"
                               "  additional_params { key: \"sessionDurationSeconds\" value: \"60\" } }\n"
                               "payload { start_profiling_session { gateway_time: 1700000000123\n"
                               "  profile_details { key: CPU value: 10 }\n"
                               "  profile_details { key: CPU value: 20 }\n"
                               "  profile_details { key: 42 value: 1 }\n"
                               "  apis: \"GET /a\" } }\n");
  EXPECT_EQ(encoded, START_REQUEST);
  expectStartRequest(encoded);
}

TEST(Wire, ControlRequestsParseToTheirPayloadCase) {
  using P = qor::PControlRequest::Payload;
  struct Case {
    const char* name;
    std::string bytes;
    P::DataCase expected;
  } cases[] = {
      {"stop", raw({0x12, 0x08, 0x12, 0x06, 0x0a, 0x04}) + "user", P::kStopProfilingSession},
      {"running processes", raw({0x12, 0x02, 0x1a, 0x00}), P::kGetRunningProcesses},
      {"version upgrade", raw({0x12, 0x07, 0x22, 0x05, 0x0a, 0x03}) + "2.1", P::kStartVersionUpgrade},
      {"delete host agent", raw({0x12, 0x02, 0x2a, 0x00}), P::kDeleteHostAgent},
      {"compiled file", raw({0x12, 0x14, 0x32, 0x12, 0x0a, 0x10}) + "java.lang.String", P::kGetCompiledFile},
      {"payload without case", raw({0x0a, 0x05, 0x0a, 0x03}) + "s-1" + raw({0x12, 0x00}), P::DATA_NOT_SET},
      {"no payload", raw({0x0a, 0x05, 0x0a, 0x03}) + "s-1", P::DATA_NOT_SET},
      {"empty", "", P::DATA_NOT_SET},
      // A field of a later protocol version is skipped.
      {"unknown field", raw({0x18, 0x07, 0x12, 0x02, 0x1a, 0x00}), P::kGetRunningProcesses},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qor::PControlRequest req;
    ASSERT_TRUE(req.ParseFromArray(c.bytes.data(), static_cast<int>(c.bytes.size())));
    EXPECT_EQ(req.payload().data_case(), c.expected);
  }
  qor::PControlRequest stop;
  ASSERT_TRUE(stop.ParseFromString(cases[0].bytes));
  EXPECT_EQ(stop.payload().stop_profiling_session().reason(), "user");
  qor::PControlRequest file;
  ASSERT_TRUE(file.ParseFromString(cases[4].bytes));
  EXPECT_EQ(file.payload().get_compiled_file().fullyqualifiedclassname(), "java.lang.String");

  // protoc's encoding of an empty payload and of a payload-less request.
  for (const char* text : {"metadata { session_id: \"s-1\" } payload { }", "metadata { session_id: \"s-1\" }"}) {
    SCOPED_TRACE(text);
    std::string encoded = encode("PControlRequest", text);
    qor::PControlRequest req;
    ASSERT_TRUE(req.ParseFromString(encoded));
    EXPECT_EQ(req.metadata().session_id(), "s-1");
    EXPECT_EQ(req.payload().data_case(), P::DATA_NOT_SET);
  }
}

TEST(Wire, MalformedRequestsFailToParse) {
  const std::string cases[] = {
      START_REQUEST.substr(0, START_REQUEST.size() - 3),  // truncated inside a string
      raw({0x12, 0x05, 0x0a}),                            // length past the end
      raw({0x0f}),                                        // wire type 7
      raw({0x0a, 0x03, 0xff, 0xfe, 0xfd}),                // metadata that is not a message
  };
  for (const auto& bytes : cases) {
    qor::PControlRequest req;
    EXPECT_FALSE(req.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) << decodeRaw(bytes);
  }
}

TEST(Wire, OlderControlMessagesUseTheCommonSessionId) {
  old_control::ProfilingSessionStarted started;
  started.mutable_session_id()->set_session_id("s-1");
  started.set_start_profiling_timestamp(7);
  auto* element = started.add_data();
  element->set_name("n");
  (*element->mutable_values())["k"] = "v";
  EXPECT_EQ(started.SerializeAsString(), raw({0x0a, 0x05, 0x0a, 0x03}) + "s-1" + raw({0x18, 0x07}) +
                                             raw({0x22, 0x0b, 0x0a, 0x01}) + "n" + raw({0x12, 0x06, 0x0a, 0x01}) +
                                             "k" + raw({0x12, 0x01}) + "v");

  old_data::TelemetryGenericDataBulk bulk;
  bulk.mutable_metadata()->mutable_group_session_id()->set_session_id("g");
  bulk.mutable_metadata()->set_bulk_start_timestamp(-1);
  auto* value = bulk.add_metrics_values();
  value->set_collect_time(3);
  value->set_value(1.0f);
  // int64 -1 is a ten-byte varint.
  EXPECT_EQ(bulk.SerializeAsString(),
            raw({0x0a, 0x10, 0x12, 0x03, 0x0a, 0x01}) + "g" +
                raw({0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}) +
                raw({0x1a, 0x07, 0x08, 0x03, 0x15, 0x00, 0x00, 0x80, 0x3f}));
}

TEST(Wire, SchemaFilesAreProto3WithTheirPackagesAndOptions) {
  struct Case {
    const char* file;
    const char* package;
    const char* import;
  } cases[] = {
      {"qor-protocol.proto", "com.trelvo.ostrel.profiler.qor.v1", nullptr},
      {"control.proto", "com.trelvo.ostrel.profiler.protocol.control", "common.proto"},
      {"common.proto", "com.trelvo.ostrel.profiler.protocol.common", nullptr},
      {"profile-data.proto", "com.trelvo.ostrel.profiler.protocol.data", "common.proto"},
  };
  // Every singular field has implicit presence: no field options, no
  // 'optional', no defaults; no extensions.
  std::function<void(const Descriptor*)> checkFields = [&](const Descriptor* d) {
    EXPECT_EQ(d->extension_range_count(), 0) << d->full_name();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      EXPECT_FALSE(f->has_optional_keyword()) << f->full_name();
      EXPECT_FALSE(f->has_default_value()) << f->full_name();
      EXPECT_EQ(f->options().ByteSizeLong(), 0u) << f->full_name();
    }
    for (int i = 0; i < d->nested_type_count(); ++i) checkFields(d->nested_type(i));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const FileDescriptor* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(c.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->package(), c.package);
    ASSERT_EQ(file->dependency_count(), c.import ? 1 : 0);
    if (c.import) {
      EXPECT_EQ(file->dependency(0)->name(), c.import);
    }
    EXPECT_TRUE(file->options().java_multiple_files());
    EXPECT_EQ(file->options().go_package(), "./");
    EXPECT_EQ(file->service_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);
    for (int i = 0; i < file->message_type_count(); ++i) checkFields(file->message_type(i));
  }

  // PControlRequest.MapEntry is an ordinary message in a repeated list, not a map.
  const FieldDescriptor* details =
      qor::PControlRequest::StartProfilingSession::descriptor()->FindFieldByName("profile_details");
  ASSERT_NE(details, nullptr);
  EXPECT_TRUE(details->is_repeated());
  EXPECT_FALSE(details->is_map());
  EXPECT_FALSE(qor::PControlRequest::MapEntry::descriptor()->options().map_entry());
  EXPECT_TRUE(qor::Metadata::descriptor()->FindFieldByName("additional_params")->is_map());
}
