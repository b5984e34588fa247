// The wire schemas: every message kind the agent builds against bytes worked
// out by hand from field numbers and wire types, and against protoc's own
// reading of the schema files (--decode_raw, --encode, the descriptor set).
// The agent's message classes are lite: the schemas and the field-by-field
// comparisons come from the descriptor set protoc wrote beside them.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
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
using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageLite;
using google::protobuf::util::MessageDifferencer;
using zra_test::TempDir;
using zra_test::writeFile;

namespace {

// The four schema files as protoc compiled them for the agent.
const google::protobuf::DescriptorPool& schemas() {
  // The pool is built on the first call and never freed, so every descriptor it hands out stays
  // valid for the whole test process, including the static factory in reflected. A function-local
  // static runs its initializer once, even when tests call schemas() from several places.
  static const google::protobuf::DescriptorPool* pool = [] {
    auto* built = new google::protobuf::DescriptorPool();
    google::protobuf::FileDescriptorSet set;
    // ZRA_PROTO_DESCRIPTORS is read as a serialized FileDescriptorSet, in binary mode so that no
    // byte of the encoding is altered.
    std::ifstream in(ZRA_PROTO_DESCRIPTORS, std::ios::binary);
    // On a bad read only the test that first touched the pool gets this failure, and the empty
    // pool is kept. Later lookups then return null, so messageType, the schema tests and
    // describeSchemas report their own failures instead of crashing.
    if (!set.ParseFromIstream(&in)) {
      ADD_FAILURE() << "cannot read " << ZRA_PROTO_DESCRIPTORS;
      return built;
    }
    // BuildFile needs each import already in the pool, so the set must list a file after the files
    // it imports. A file that fails is reported and left out, and any file importing it fails to
    // build as well.
    for (const auto& file : set.file()) {
      if (built->BuildFile(file) == nullptr) ADD_FAILURE() << "cannot build " << file.name();
    }
    // Returned even after build failures: a partial pool still lets the other files' tests run and
    // show which lookups are missing.
    return built;
  }();
  return *pool;
}

// Takes a fully qualified name, with nested types joined by dots. A null result is only a
// non-fatal failure, so every caller must check for null before using it.
const Descriptor* messageType(const std::string& name) {
  const Descriptor* type = schemas().FindMessageTypeByName(name);
  EXPECT_NE(type, nullptr) << name;
  return type;
}

// A lite message read into a message of the schema's type, for a comparison
// field by field and a readable text.
std::unique_ptr<Message> reflected(const MessageLite& message) {
  // The factory is bound to the schema pool and, like the pool, lives for the whole process.
  // Prototypes it hands out are owned by the factory; New() gives the caller a message it owns.
  static google::protobuf::DynamicMessageFactory factory(&schemas());
  // Lite classes carry no descriptor, so the fully qualified type name is the only link to the
  // schema. A type missing from the descriptor set gives null here, and the caller must stop.
  const Descriptor* type = messageType(message.GetTypeName());
  if (type == nullptr) return nullptr;
  std::unique_ptr<Message> out(factory.GetPrototype(type)->New());
  // The copy goes through the bytes rather than field by field. A zero scalar that was never
  // written is therefore absent on both sides, and the comparison sees exactly what the wire
  // holds.
  EXPECT_TRUE(out->ParseFromString(message.SerializeAsString())) << message.GetTypeName();
  return out;
}

// Each int is cast to char, keeping its low eight bits, so 0xff ends up as the byte 0xff whether
// char is signed or not. Unlike a string literal, an embedded 0x00 is kept and does not end the
// string.
std::string raw(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Runs protoc with its input and output redirected; returns its exit status.
int protoc(const std::string& args, const std::string& in, const std::string& out) {
  // Both paths are single-quoted, which holds for TempDir paths. Standard error goes into the
  // output file as well, so a failing protoc leaves its message where the caller reads its result.
  // The return value is system()'s status, which is 0 only when protoc exited 0.
  std::string cmd = std::string(ZRA_PROTOC) + " " + args + " < '" + in + "' > '" + out + "' 2>&1";
  return std::system(cmd.c_str());
}

// protoc --decode_raw reads the bytes without any schema and prints field numbers, not names. The
// printed text is therefore an independent check that the wire structure and nesting are what the
// hand-written bytes claim.
std::string decodeRaw(const std::string& bytes) {
  TempDir dir;
  writeFile(dir.path() + "/msg.bin", bytes);
  // Any nonzero status gets the "protoc failed: " prefix below, so a failure shows up as a string
  // mismatch that carries protoc's own message.
  int rc = protoc("--decode_raw", dir.path() + "/msg.bin", dir.path() + "/msg.txt");
  std::string text = zra_test::readFile(dir.path() + "/msg.txt");
  return rc == 0 ? text : "protoc failed: " + text;
}

// Encodes a text-format message of qor-protocol.proto with protoc.
std::string encode(const std::string& type, const std::string& text) {
  // A new TempDir for each call. It is removed on return, after the output has already been read
  // into bin.
  TempDir dir;
  writeFile(dir.path() + "/msg.txt", text);
  // The -I folder lets protoc find qor-protocol.proto by its bare name. The type is qualified with
  // that file's package, because --encode needs the full message name.
  std::string args = std::string("-I ") + ZRA_PROTO_DIR + " --encode=com.trelvo.ostrel.profiler.qor.v1." + type +
                     " qor-protocol.proto";
  int rc = protoc(args, dir.path() + "/msg.txt", dir.path() + "/msg.bin");
  std::string bin = zra_test::readFile(dir.path() + "/msg.bin");
  // On failure bin holds protoc's error text, because standard error was redirected too. The
  // caller's byte comparison then fails as well and shows that text.
  EXPECT_EQ(rc, 0) << bin;
  return bin;
}

// Sets process_type to JVM, which is enum value 0 and so, with implicit presence, is not written;
// KUBERNETES is. The map has one entry and the second discovery element has no values, so the
// serialized order is fixed.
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
  // 1700000000050 lies between 2^40 and 2^41, so it needs 41 bits. At 7 bits per varint byte that
  // makes 6 bytes, the length of T_050.
  started->set_start_profiling_timestamp(1700000000050LL);
  auto* host = started->add_data();
  host->set_name("HostInformation");
  (*host->mutable_values())["os.name"] = "Linux";
  started->add_data()->set_name("Dependencies");
  return msg;
}

// No metadata is set, so the top level holds only field 2. EXPIRED is value 1 of StoppedReason
// and, being nonzero, is written.
qor::PControlResponse sessionStopped() {
  qor::PControlResponse msg;
  auto* stopped = msg.mutable_payload()->mutable_profiling_session_stopped();
  stopped->set_timestamp(1700000002000LL);
  stopped->set_stop(qor::EXPIRED);
  return msg;
}

// A four-byte bytes field. decode_raw prints bytes that are not printable as octal escapes, which
// is how the expected text spells them.
qor::PControlResponse compiledClassFile() {
  qor::PControlResponse msg;
  msg.mutable_payload()->mutable_compiled_class_file()->set_compiledclassfile(raw({0xca, 0xfe, 0xba, 0xbe}));
  return msg;
}

// The JFR data includes a 0x00 byte to show that bytes fields keep embedded NULs. The API bulk
// holds one dictionary entry and two tokens that share api_id 3.
qor::PData jfrReport() {
  qor::PData msg;
  auto* md = msg.mutable_metadata();
  md->set_session_id("s-1");
  md->set_process_id("4242");
  md->set_message_type("JFR");
  auto* jfr = msg.mutable_payload()->mutable_jfr();
  jfr->set_data(raw({0x01, 0x02, 0x00, 0xff}));
  auto* bulk = jfr->mutable_api_bulk();
  // operator[] on the map inserts a default ApiSymbol under key 3 and returns a reference to it,
  // so the two setters below fill that entry in place.
  auto& symbol = (*bulk->mutable_api_dictionary())[3];
  symbol.set_api_name("GET /a");
  // A float field is encoded as fixed32, and decode_raw, which has no schema, prints it as
  // hexadecimal bits rather than as a float.
  symbol.set_rate(0.5f);
  auto* token = bulk->add_api_token();
  token->set_api_id(3);
  token->set_thread_id(7);
  token->set_start_time(100);
  token->set_end_time(300);
  token = bulk->add_api_token();
  token->set_api_id(3);
  // Setting thread_id to 0 explicitly still writes nothing under implicit presence. This token
  // therefore has no field 2 in either the bytes or the decoded text.
  token->set_thread_id(0);
  token->set_start_time(150);
  token->set_end_time(300);
  return msg;
}

// Only error_msg is set. There is no metadata, no data and no api_bulk, so the bytes nest just the
// payload, the jfr member and the string.
qor::PData jfrTooLarge() {
  qor::PData msg;
  msg.mutable_payload()->mutable_jfr()->set_error_msg("JFR file size exceeds the limit 10m.");
  return msg;
}

// The second metric value is 0.0f, so its submessage holds only collect_time. The bulk's start and
// first collect time are equal, so the same T_000 varint appears twice.
qor::PData telemetryBulk() {
  qor::PData msg;
  auto* md = msg.mutable_metadata();
  md->set_session_id("s-1");
  md->set_message_type("TelemetryGenericDataBulk");
  auto* bulk = msg.mutable_payload()->mutable_telemetry_generic_data_bulk();
  // The ULL suffixes match the uint64 setters, whose values are the same millisecond times as the
  // varint constants.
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

// One row per message kind. build makes a fresh message behind a MessageLite pointer, bytes is its
// exact expected serialization, and decoded is protoc --decode_raw's expected text for those
// bytes.
struct BuiltCase {
  const char* name;
  std::function<std::unique_ptr<MessageLite>()> build;
  std::string bytes;
  std::string decoded;
};

// Turns a function that returns a concrete message by value into a factory of MessageLite
// pointers. This lets cases of different message types share one array; the copy on the heap is
// made by M's copy or move constructor.
template <typename M>
std::function<std::unique_ptr<MessageLite>()> builder(M (*make)()) {
  return [make] { return std::unique_ptr<MessageLite>(new M(make())); };
}

// Varints of the millisecond times used above.
const std::string T_050 = raw({0xb2, 0xd0, 0x95, 0xff, 0xbc, 0x31});  // 1700000000050
// Each of these times lies between 2^35 and 2^42, so each varint is 6 bytes. T_000 and T_1000 also
// appear inside the metrics values, because the collect times equal the bulk's bounds.
const std::string T_000 = raw({0x80, 0xd0, 0x95, 0xff, 0xbc, 0x31});  // 1700000000000
const std::string T_1000 = raw({0xe8, 0xd7, 0x95, 0xff, 0xbc, 0x31});  // 1700000001000
const std::string T_2000 = raw({0xd0, 0xdf, 0x95, 0xff, 0xbc, 0x31});  // 1700000002000

// Every length byte must equal the size of what follows it. Changing a string means recounting
// each enclosing length. For example, the session started metadata is 54 bytes: session_id 2+3,
// process_id 2+4, platform_type 2, the map entry 2+(2+8+2+2), and message_type 2+23.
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

// Three checks for each case: the agent's bytes equal the hand-written ones; protoc's schema-free
// decoding agrees; and the hand-written bytes parse back to a message equal to the one built.
// Serialization order is fixed here because every map has at most one entry.
TEST(Wire, MessagesTheAgentBuildsHaveTheHandWrittenBytes) {
  for (const auto& c : builtCases) {
    SCOPED_TRACE(c.name);
    auto built = c.build();
    std::string bytes = built->SerializeAsString();
    EXPECT_EQ(bytes, c.bytes);
    // Runs protoc once for each case. A protoc failure appears as a "protoc failed:" string, which
    // cannot match the expected text.
    EXPECT_EQ(decodeRaw(bytes), c.decoded);

    // The hand-written bytes read back as the message built, zero fields included.
    std::unique_ptr<MessageLite> parsed(built->New());
    // parsed comes from built->New(), so it has the same concrete type as built, whatever row this
    // is.
    ASSERT_TRUE(parsed->ParseFromArray(c.bytes.data(), static_cast<int>(c.bytes.size())));
    // Lite messages have no field-by-field comparison, so both sides are copied into schema
    // messages through their bytes.
    std::unique_ptr<Message> readBack = reflected(*parsed);
    std::unique_ptr<Message> expected = reflected(*built);
    // A null here means the type is missing from the descriptor set, and comparing would
    // dereference null, so the test stops.
    ASSERT_TRUE(readBack && expected);
    // Both sides passed through bytes, so zero fields are absent on both and compare equal. On a
    // mismatch, the readable text of the parsed side is printed.
    EXPECT_TRUE(MessageDifferencer::Equals(*readBack, *expected)) << readBack->DebugString();
  }
}

// Shows the proto3 rule that the byte strings above rely on: a scalar set to zero is not written,
// and a field that is absent reads back as zero.
TEST(Wire, ZeroScalarsAreNotWrittenAndReadBackAsZero) {
  qor::PData::TelemetryGenericDataBulk::MetricsValue value;
  value.set_collect_time(5);
  value.set_value(0.0f);
  // Only the collect_time field remains, two bytes in all; the zero value adds nothing.
  EXPECT_EQ(value.SerializeAsString(), raw({0x08, 0x05}));

  qor::PData::ApiBulk::ApiToken token;
  token.set_api_id(1);
  token.set_thread_id(0);
  EXPECT_EQ(token.SerializeAsString(), raw({0x08, 0x01}));
  ASSERT_TRUE(token.ParseFromString(raw({0x08, 0x01})));
  // On reading, an absent field and a field set to 0 cannot be told apart.
  EXPECT_EQ(token.thread_id(), 0);

  // A message holding only zero values, and an empty binary record, still
  // produce valid (nearly empty) messages.
  qor::PData empty;
  // mutable_jfr selects the jfr case even though the submessage stays empty. An empty message
  // member of a oneof is still written as a zero-length field, so the case survives the round
  // trip, unlike a zero scalar.
  empty.mutable_payload()->mutable_jfr();
  EXPECT_EQ(empty.SerializeAsString(), raw({0x12, 0x02, 0x42, 0x00}));
  qor::PData parsed;
  ASSERT_TRUE(parsed.ParseFromString(raw({0x12, 0x02, 0x42, 0x00})));
  // The case is restored from the zero-length field alone.
  EXPECT_EQ(parsed.payload().data_case(), qor::PData::Payload::kJfr);
  EXPECT_TRUE(parsed.payload().jfr().data().empty());
  // Message-typed fields track presence even in proto3, so an api_bulk that was never written
  // reads as absent, not as an empty bulk.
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

// These checks are shared so that the hand-written bytes and protoc's encoding go through the same
// assertions. profile_details is a repeated message, so the two CPU entries both stay in order.
// The proto3 enum is open, so key number 42 is kept as a number.
void expectStartRequest(const std::string& bytes) {
  qor::PControlRequest req;
  ASSERT_TRUE(req.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_EQ(req.metadata().session_id(), "s-1");
  EXPECT_EQ(req.metadata().conversation_id(), "c-7");
  // The size is checked first, so at() is only reached when the map holds an entry.
  ASSERT_EQ(req.metadata().additional_params().size(), 1u);
  EXPECT_EQ(req.metadata().additional_params().at("sessionDurationSeconds"), "60");
  ASSERT_EQ(req.payload().data_case(), qor::PControlRequest::Payload::kStartProfilingSession);
  const auto& start = req.payload().start_profiling_session();
  EXPECT_EQ(start.gateway_time(), 1700000000123LL);
  // Asserting the count first makes indexes 0 to 2 valid below.
  ASSERT_EQ(start.profile_details_size(), 3);
  EXPECT_EQ(start.profile_details(0).key(), qor::PControlRequest::CPU);
  EXPECT_EQ(start.profile_details(0).value(), 10);
  EXPECT_EQ(start.profile_details(1).key(), qor::PControlRequest::CPU);
  EXPECT_EQ(start.profile_details(1).value(), 20);
  // Value 42 has no name in SupportedProfilingDataType, whose values run from 0 to 8. The
  // comparison therefore casts the key to int.
  EXPECT_EQ(static_cast<int>(start.profile_details(2).key()), 42);
  EXPECT_EQ(start.profile_details(2).value(), 1);
  ASSERT_EQ(start.apis_size(), 1);
  EXPECT_EQ(start.apis(0), "GET /a");
}
}  // namespace

// Two independent routes to one message: the hand-written bytes, and protoc encoding text against
// the schema file. Equal bytes show that field order, repeated entries and the map entry are
// encoded the same way.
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
  // An exact byte match, so protoc wrote the three profile_details in the same order as the text
  // and did not merge the repeated CPU key.
  EXPECT_EQ(encoded, START_REQUEST);
  expectStartRequest(encoded);
}

// Each row must parse, and the oneof case must come out as given. An empty input, a payload
// without a case, or no payload at all each give DATA_NOT_SET.
TEST(Wire, ControlRequestsParseToTheirPayloadCase) {
  using P = qor::PControlRequest::Payload;
  // A row: a trace name, the request bytes, and the oneof case expected after parsing.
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
  // Every row must parse successfully. An empty string is a valid encoding of the default message,
  // so it parses too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qor::PControlRequest req;
    ASSERT_TRUE(req.ParseFromArray(c.bytes.data(), static_cast<int>(c.bytes.size())));
    EXPECT_EQ(req.payload().data_case(), c.expected);
  }
  // These checks re-read rows 0 and 4 by index, so reordering the cases array breaks them.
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

// Each input must make parsing fail, not produce a partial message.
TEST(Wire, MalformedRequestsFailToParse) {
  const std::string cases[] = {
      START_REQUEST.substr(0, START_REQUEST.size() - 3),  // truncated inside a string
      raw({0x12, 0x05, 0x0a}),                            // length past the end
      raw({0x0f}),                                        // wire type 7
      raw({0x0a, 0x03, 0xff, 0xfe, 0xfd}),                // metadata that is not a message
  };
  // Each case gets a fresh request, so what one case parsed cannot affect the next.
  for (const auto& bytes : cases) {
    qor::PControlRequest req;
    // On an unexpected success, protoc's own reading of the bytes, or its error text, is printed.
    EXPECT_FALSE(req.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) << decodeRaw(bytes);
  }
}

// In the older schemas a session id is a nested SessionId message rather than a string. Every id
// therefore gets one more length-delimited layer around it.
TEST(Wire, OlderControlMessagesUseTheCommonSessionId) {
  old_control::ProfilingSessionStarted started;
  started.mutable_session_id()->set_session_id("s-1");
  started.set_start_profiling_timestamp(7);
  auto* element = started.add_data();
  element->set_name("n");
  (*element->mutable_values())["k"] = "v";
  // The session id sits two layers deep: the outer field, then SessionId's own string field.
  EXPECT_EQ(started.SerializeAsString(), raw({0x0a, 0x05, 0x0a, 0x03}) + "s-1" + raw({0x18, 0x07}) +
                                             raw({0x22, 0x0b, 0x0a, 0x01}) + "n" + raw({0x12, 0x06, 0x0a, 0x01}) +
                                             "k" + raw({0x12, 0x01}) + "v");

  old_data::TelemetryGenericDataBulk bulk;
  // In the data schema, the group session id sits inside the bulk's metadata, which adds a third
  // layer of nesting.
  bulk.mutable_metadata()->mutable_group_session_id()->set_session_id("g");
  // A negative int64 is sign-extended to 64 bits before varint encoding. 64 bits at 7 bits per
  // byte need 10 bytes, which is why -1 takes the ten-byte varint checked below.
  bulk.mutable_metadata()->set_bulk_start_timestamp(-1);
  auto* value = bulk.add_metrics_values();
  value->set_collect_time(3);
  // A float is fixed32, so 1.0f takes four bytes after its tag, whatever its value.
  value->set_value(1.0f);
  // int64 -1 is a ten-byte varint.
  EXPECT_EQ(bulk.SerializeAsString(),
            raw({0x0a, 0x10, 0x12, 0x03, 0x0a, 0x01}) + "g" +
                raw({0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}) +
                raw({0x1a, 0x07, 0x08, 0x03, 0x15, 0x00, 0x00, 0x80, 0x3f}));
}

// Checks each file's syntax, package, imports and file options, and requires implicit presence for
// every singular field. The MapEntry checks after that show why repeated keys survive, as
// expectStartRequest relies on.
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
    // A std::function is needed because a lambda cannot call itself by name. It captures by
    // reference, so the lambda reaches checkFields through that reference.
    EXPECT_EQ(d->extension_range_count(), 0) << d->full_name();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      EXPECT_FALSE(f->has_optional_keyword()) << f->full_name();
      EXPECT_FALSE(f->has_default_value()) << f->full_name();
      // An options size of zero means no option is set on the field, such as packed or deprecated.
      EXPECT_EQ(f->options().ByteSizeLong(), 0u) << f->full_name();
    }
    for (int i = 0; i < d->nested_type_count(); ++i) checkFields(d->nested_type(i));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const FileDescriptor* file = schemas().FindFileByName(c.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->package(), c.package);
    // This is an ASSERT, so dependency(0) below is only read when the file has exactly one import.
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
  const std::string qorPackage = "com.trelvo.ostrel.profiler.qor.v1.";
  // Nested messages are looked up by their full name, with the enclosing message name joined by a
  // dot.
  const Descriptor* start = messageType(qorPackage + "PControlRequest.StartProfilingSession");
  const Descriptor* entry = messageType(qorPackage + "PControlRequest.MapEntry");
  const Descriptor* metadata = messageType(qorPackage + "Metadata");
  ASSERT_TRUE(start && entry && metadata);
  const FieldDescriptor* details = start->FindFieldByName("profile_details");
  ASSERT_NE(details, nullptr);
  // A repeated message rather than a map is what keeps both CPU entries, and their order, in
  // expectStartRequest. A real map would keep only one value for a repeated key.
  EXPECT_TRUE(details->is_repeated());
  EXPECT_FALSE(details->is_map());
  EXPECT_FALSE(entry->options().map_entry());
  // additional_params, by contrast, is a real map, so it holds one value per key.
  EXPECT_TRUE(metadata->FindFieldByName("additional_params")->is_map());
}

namespace {

// The schemas as compiled into the agent, one line per file fact, message,
// field, enum and value. Types are written relative to the file's package
// (nested ones with their enclosing names), a type of another package in
// full; map entries appear only as the map field's type.
std::string relativeName(const std::string& full, const std::string& package) {
  // Strips the package and its dot only when the full name starts with them. With package "p.q",
  // "p.q.Metadata" becomes "Metadata", while "p.r.SessionId" keeps its full name, as the imported
  // SessionId does in EXPECTED_SCHEMAS.
  std::string prefix = package + ".";
  return full.compare(0, prefix.size(), prefix) == 0 ? full.substr(prefix.size()) : full;
}

// " options <text>" for options that are set, else nothing.
template <typename Options>
std::string optionsOf(const Options& options) {
  // ShortDebugString gives the set options on one line, for example java_multiple_files: true
  // go_package: "./". The leading space lets callers append the result directly.
  return options.ByteSizeLong() != 0 ? " options " + options.ShortDebugString() : std::string();
}

// The JSON name protoc gives a field that names none: underscores dropped, the
// letter after each in upper case. A descriptor set carries it for every field.
std::string defaultJsonName(const std::string& name) {
  // For example, "start_profiling_timestamp" becomes "startProfilingTimestamp", and
  // "fullyQualifiedClassName" stays as it is. A leading underscore capitalizes the first letter,
  // and a trailing one is simply dropped.
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      // The cast to unsigned char keeps toupper defined for bytes above 127. Digits and capitals
      // pass through unchanged.
      out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
      upper = false;
    }
  }
  return out;
}

// Message and enum types are printed relative to the package; scalars use the library's lowercase
// names, such as "string", "uint64" and "bytes".
std::string typeOf(const FieldDescriptor* f, const std::string& package) {
  if (f->message_type() != nullptr) return relativeName(f->message_type()->full_name(), package);
  if (f->enum_type() != nullptr) return relativeName(f->enum_type()->full_name(), package);
  return f->type_name();
}

// Builds one line per field in the form "  <number> <name> <type>", followed by any label, oneof,
// default, json_name and options. For example: "  7 additional_params map<string, string>".
std::string describeField(const FieldDescriptor* f, const std::string& package) {
  std::ostringstream out;
  out << "  " << f->number() << " " << f->name() << " ";
  if (f->is_map()) {
    const Descriptor* entry = f->message_type();
    // A map field prints its entry's key and value types instead of the name of the synthetic
    // entry message, which describeMessage leaves out.
    out << "map<" << typeOf(entry->map_key(), package) << ", " << typeOf(entry->map_value(), package) << ">";
  } else {
    // Labels are printed only when present. A field that turns repeated, optional or required
    // therefore gains a word and fails the comparison.
    if (f->is_repeated()) out << "repeated ";
    if (f->has_optional_keyword()) out << "optional ";
    if (f->is_required()) out << "required ";
    out << typeOf(f, package);
  }
  // real_containing_oneof leaves out the synthetic oneof that proto3 creates for an optional
  // field. Such a field shows as "optional", not as a oneof member.
  if (f->real_containing_oneof() != nullptr) out << " oneof " << f->real_containing_oneof()->name();
  // The proto form holds the default as text whatever the field's type, so one print covers every
  // type.
  google::protobuf::FieldDescriptorProto proto;
  f->CopyTo(&proto);
  if (proto.has_default_value()) out << " default " << proto.default_value();
  // Printed only when protoc recorded a json_name other than the one derived from the field name.
  // No line in EXPECTED_SCHEMAS carries one.
  if (f->json_name() != defaultJsonName(f->name())) out << " json_name " << f->json_name();
  out << optionsOf(f->options()) << "\n";
  return out.str();
}

std::string describeEnum(const EnumDescriptor* e, const std::string& package) {
  std::ostringstream out;
  // A header line, then one line per value in declaration order with its number. Nested enums get
  // their enclosing message names from relativeName.
  out << "enum " << relativeName(e->full_name(), package) << optionsOf(e->options()) << "\n";
  for (int i = 0; i < e->value_count(); ++i) {
    const EnumValueDescriptor* v = e->value(i);
    out << "  " << v->name() << " " << v->number() << optionsOf(v->options()) << "\n";
  }
  return out.str();
}

std::string describeMessage(const Descriptor* d, const std::string& package) {
  std::ostringstream out;
  // Fields are listed in declaration order, not by number. This is why StackResponse lists fields
  // 1, 4, 5 and 9, and WatchResponse puts 13 after 6.
  out << "message " << relativeName(d->full_name(), package) << optionsOf(d->options()) << "\n";
  for (int i = 0; i < d->extension_range_count(); ++i) {
    // The descriptor's range end is exclusive, and it is printed as stored.
    out << "  extensions " << d->extension_range(i)->start << " to " << d->extension_range(i)->end << "\n";
  }
  for (int i = 0; i < d->extension_count(); ++i) out << "  extension " << d->extension(i)->full_name() << "\n";
  for (int i = 0; i < d->field_count(); ++i) out << describeField(d->field(i), package);
  for (int i = 0; i < d->enum_type_count(); ++i) out << describeEnum(d->enum_type(i), package);
  for (int i = 0; i < d->nested_type_count(); ++i) {
    // Map entry types are skipped here, since the map field's line already shows their key and
    // value types.
    if (!d->nested_type(i)->options().map_entry()) out << describeMessage(d->nested_type(i), package);
  }
  return out.str();
}

std::string describeFile(const FileDescriptor* file) {
  std::ostringstream out;
  const std::string& package = file->package();
  // Header facts come first, then services and extensions, then top-level messages, then top-level
  // enums. This is why ProcessType, PlatformType and StoppedReason close the qor-protocol.proto
  // block.
  out << "file " << file->name() << "\n";
  // SyntaxName turns the syntax enum into its text, "proto3" for these files.
  out << "  syntax " << FileDescriptor::SyntaxName(file->syntax()) << "\n";
  out << "  package " << package << "\n";
  // The dependency list includes public imports too, so a public import would appear once here and
  // again on the "import public" line below.
  for (int i = 0; i < file->dependency_count(); ++i) out << "  import " << file->dependency(i)->name() << "\n";
  for (int i = 0; i < file->public_dependency_count(); ++i) {
    out << "  import public " << file->public_dependency(i)->name() << "\n";
  }
  // The single space here plus optionsOf's own leading space gives the two-space indent that
  // EXPECTED_SCHEMAS shows. A file with no options would leave a line holding one space.
  out << " " << optionsOf(file->options()) << "\n";
  for (int i = 0; i < file->service_count(); ++i) out << "  service " << file->service(i)->name() << "\n";
  for (int i = 0; i < file->extension_count(); ++i) out << "  extension " << file->extension(i)->full_name() << "\n";
  for (int i = 0; i < file->message_type_count(); ++i) out << describeMessage(file->message_type(i), package);
  for (int i = 0; i < file->enum_type_count(); ++i) out << describeEnum(file->enum_type(i), package);
  return out.str();
}

// The files are described in a fixed order, which must match EXPECTED_SCHEMAS. A file missing from
// the pool becomes a "missing" line, so the comparison fails with a readable text instead of
// dereferencing null.
std::string describeSchemas() {
  std::string text;
  for (const char* name : {"qor-protocol.proto", "control.proto", "common.proto", "profile-data.proto"}) {
    const FileDescriptor* file = schemas().FindFileByName(name);
    text += file != nullptr ? describeFile(file) : std::string("file ") + name + " missing\n";
  }
  return text;
}

// What the four schema files declare, field by field: a change of a number,
// name, type, label, one-of, map, enum value, package or file option shows here.
const char EXPECTED_SCHEMAS[] = R"schemas(file qor-protocol.proto
  syntax proto3
  package com.trelvo.ostrel.profiler.qor.v1
  options java_multiple_files: true go_package: "./"
message Metadata
  1 session_id string
  2 host_id string
  3 process_id string
  4 process_type ProcessType
  5 platform_type PlatformType
  6 conversation_id string
  7 additional_params map<string, string>
  8 message_type string
message PayloadMetadata
  1 timestamp uint64
  2 request_id string
  3 command_type string
  4 tranzient bool
  5 truncation_info string
  6 success bool
  7 message string
  8 time_expired bool
message PDebuggerResponse
  1 metadata Metadata
  2 payload PDebuggerResponse.Payload
message PDebuggerResponse.Payload
  1 payloadMetadata PayloadMetadata
  2 thread_list_response PDebuggerResponse.ThreadListResponse oneof data
  3 single_thread_response PDebuggerResponse.SingleThreadResponse oneof data
  4 blocking_thread_response PDebuggerResponse.BlockingThreadResponse oneof data
  5 method_response PDebuggerResponse.MethodResponse oneof data
  6 method_list_response PDebuggerResponse.MethodListResponse oneof data
  7 class_list_response PDebuggerResponse.ClassListResponse oneof data
  8 stack_response PDebuggerResponse.StackResponse oneof data
  9 trace_response PDebuggerResponse.TraceResponse oneof data
  10 watch_response PDebuggerResponse.WatchResponse oneof data
  11 jad_response PDebuggerResponse.JadResponse oneof data
  12 instances_response PDebuggerResponse.InstancesResponse oneof data
  13 object_response PDebuggerResponse.ObjectResponse oneof data
  14 instance_response PDebuggerResponse.InstanceResponse oneof data
  15 reset_response PDebuggerResponse.ResetResponse oneof data
message PDebuggerResponse.ResetResponse
  1 method_count int32
message PDebuggerResponse.InstanceResponse
  1 result string
message PDebuggerResponse.ObjectResponse
  1 fields repeated PDebuggerResponse.FieldVO
  2 type string
message PDebuggerResponse.FieldVO
  1 name string
  2 type string
  3 modifier string
  4 annotations repeated string
  5 value string
  6 is_static bool
message PDebuggerResponse.InstancesResponse
  1 value repeated PDebuggerResponse.InstancesResponse.SingleInstance
message PDebuggerResponse.InstancesResponse.SingleInstance
  1 type string
  2 value string
message PDebuggerResponse.JadResponse
  1 class_info PDebuggerResponse.JadResponse.ClassVO
  2 location string
  3 source string
  4 mappings map<int32, int32>
  5 classLoaderClass string
  6 matchedClasses repeated PDebuggerResponse.JadResponse.ClassVO
message PDebuggerResponse.JadResponse.ClassVO
  1 name string
  2 class_loader_hash string
message PDebuggerResponse.WatchResponse
  1 size_limit int32
  2 access_point string
  3 cost double
  4 className string
  5 methodName string
  6 type string
  13 result PDebuggerResponse.WatchResult
message PDebuggerResponse.WatchResult
  1 params repeated string
  2 return_object string
  3 thrown_exception string
  4 target string
  5 expression repeated string
message PDebuggerResponse.StackResponse
  1 cost double
  4 thread_name string
  5 thread_id string
  9 stack_trace repeated PDebuggerResponse.StackTraceElement
message PDebuggerResponse.TraceResponse
  1 root PDebuggerResponse.TraceResponse.TraceNode
  2 nodeCount int32
message PDebuggerResponse.TraceResponse.TraceNode
  1 thread_node PDebuggerResponse.TraceResponse.ThreadNode oneof node
  2 method_node PDebuggerResponse.TraceResponse.MethodNode oneof node
  3 throw_node PDebuggerResponse.TraceResponse.ThrowNode oneof node
message PDebuggerResponse.TraceResponse.ThreadNode
  1 thread_name string
  2 thread_id int64
  3 daemon bool
  4 children repeated PDebuggerResponse.TraceResponse.TraceNode
  5 type string
message PDebuggerResponse.TraceResponse.ThrowNode
  1 exception string
  2 message string
  3 line_number int32
  4 children repeated PDebuggerResponse.TraceResponse.TraceNode
  5 type string
message PDebuggerResponse.TraceResponse.MethodNode
  1 className string
  2 methodName string
  3 lineNumber int32
  4 isThrow bool
  5 throwExp string
  6 cost uint64
  7 children repeated PDebuggerResponse.TraceResponse.TraceNode
  8 type string
message PDebuggerResponse.MethodResponse
  1 method PDebuggerResponse.MethodVO
message PDebuggerResponse.MethodListResponse
  1 methods repeated PDebuggerResponse.MethodVO
message PDebuggerResponse.MethodVO
  1 declaring_class string
  2 method_name string
  3 modifier string
  4 parameters repeated string
  5 return_type string
  6 exceptions repeated string
  7 method_descriptor string
  8 class_loader_hash string
  9 annotations repeated string
  10 constructor bool
message PDebuggerResponse.ClassListResponse
  1 classes repeated PDebuggerResponse.ClassDetailVO
  2 with_field bool
message PDebuggerResponse.ClassDetailVO
  1 name string
  2 code_source string
  3 class_loader_hash string
  4 super_class repeated string
  5 fields repeated PDebuggerResponse.FieldVO
message PDebuggerResponse.SingleThreadResponse
  1 thread_info PDebuggerResponse.ThreadInfo
message PDebuggerResponse.BlockingThreadResponse
  1 thread_info PDebuggerResponse.ThreadInfo
  2 blocked_threads_count int32
message PDebuggerResponse.ThreadListResponse
  1 threads repeated PDebuggerResponse.ThreadVO
  2 thread_state_counters PDebuggerResponse.ThreadStateCount
message PDebuggerResponse.MonitorInfo
  1 class_name string
  2 stack_depth int32
  3 stack_frame PDebuggerResponse.StackTraceElement
message PDebuggerResponse.ThreadInfo
  1 thread_name string
  2 thread_id uint64
  3 blocked_time uint64
  4 blocked_count uint64
  5 waited_time uint64
  6 waited_count uint64
  7 lock_owner_id uint64
  8 in_native bool
  9 suspended bool
  10 thread_state string
  11 stack_trace repeated PDebuggerResponse.StackTraceElement
  12 locked_monitors repeated PDebuggerResponse.MonitorInfo
message PDebuggerResponse.StackTraceElement
  1 class_name string
  2 method_name string
  3 file_name string
  4 line_number int32
  5 native_method bool
message PDebuggerResponse.ThreadVO
  1 id uint64
  2 name string
  3 group string
  4 priority int32
  5 state string
  6 cpu double
  7 deltaTime uint64
  8 time uint64
  9 interrupted bool
  10 daemon bool
message PDebuggerResponse.ThreadStateCount
  1 NEW int32
  2 TERMINATED int32
  3 RUNNABLE int32
  4 BLOCKED int32
  5 WAITING int32
  6 TIMED_WAITING int32
message PDebuggerRequest
  1 metadata Metadata
  2 payload PDebuggerRequest.Payload
message PDebuggerRequest.Payload
  1 payloadMetadata PayloadMetadata
  2 thread_command PDebuggerRequest.ThreadCommand oneof data
  3 search_class_command PDebuggerRequest.SearchClassCommand oneof data
  4 search_method_command PDebuggerRequest.SearchMethodCommand oneof data
  5 stack_command PDebuggerRequest.StackCommand oneof data
  6 trace_command PDebuggerRequest.TraceCommand oneof data
  7 watch_command PDebuggerRequest.WatchCommand oneof data
  8 jad_command PDebuggerRequest.JadCommand oneof data
  9 instances_command PDebuggerRequest.InstancesCommand oneof data
  10 object_command PDebuggerRequest.ObjectCommand oneof data
  11 reset_command PDebuggerRequest.ResetCommand oneof data
message PDebuggerRequest.ResetCommand
message PDebuggerRequest.ObjectCommand
  1 class_name string
  2 class_loader_hash string
  3 field_name string
  4 instance_index int32
  5 max_depth int32
  6 max_iterable_elements int32
  7 max_string_length int32
message PDebuggerRequest.InstancesCommand
  1 class_name string
  2 class_loader_hash string
message PDebuggerRequest.JadCommand
  1 class_pattern string
  2 method_name string
  3 code string
message PDebuggerRequest.WatchCommand
  1 class_pattern string
  2 method_pattern string
  3 expression string
  4 condition_expression string
  5 depths PDebuggerRequest.WatchDepths
  6 max_iterable_elements int32
  7 max_string_length int32
message PDebuggerRequest.WatchDepths
  1 params int32
  2 returnObj int32
  3 target int32
  4 expression int32
message PDebuggerRequest.TraceCommand
  1 class_pattern string
  2 method_pattern string
  3 condition_expression string
message PDebuggerRequest.StackCommand
  1 class_pattern string
  2 method_pattern string
message PDebuggerRequest.ThreadCommand
  1 thread_id uint64
  2 top_n_busy int32
  3 most_blocking_thread bool
  4 state string
  5 single bool
message PDebuggerRequest.SearchClassCommand
  1 class_pattern string
  2 is_field bool
  3 is_single_sc bool
message PDebuggerRequest.SearchMethodCommand
  1 class_pattern string
  2 method_pattern string
message PControlRequest
  1 metadata Metadata
  2 payload PControlRequest.Payload
enum PControlRequest.SupportedProfilingDataType
  UNDEFINED 0
  LATENCY 1
  CPU 2
  MEMORY 3
  TELEMETRY 4
  API 5
  EXCEPTIONS 6
  INSTRUMENTATION 7
  LIVEOBJECT 8
message PControlRequest.Payload
  1 start_profiling_session PControlRequest.StartProfilingSession oneof data
  2 stop_profiling_session PControlRequest.StopProfilingSession oneof data
  3 get_running_processes PControlRequest.GetRunningProcesses oneof data
  4 start_version_upgrade PControlRequest.StartVersionUpgrade oneof data
  5 delete_host_agent PControlRequest.DeleteHostAgent oneof data
  6 get_compiled_file PControlRequest.GetCompiledSourceFile oneof data
message PControlRequest.StartProfilingSession
  1 gateway_time int64
  2 profile_details repeated PControlRequest.MapEntry
  3 apis repeated string
message PControlRequest.MapEntry
  1 key PControlRequest.SupportedProfilingDataType
  2 value int32
message PControlRequest.StopProfilingSession
  1 reason string
message PControlRequest.GetRunningProcesses
message PControlRequest.StartVersionUpgrade
  1 new_version string
message PControlRequest.DeleteHostAgent
message PControlRequest.GetCompiledSourceFile
  1 fullyQualifiedClassName string
message PControlResponse
  1 metadata Metadata
  2 payload PControlResponse.Payload
message PControlResponse.Payload
  1 profiling_session_started PControlResponse.ProfilingSessionStarted oneof data
  2 profiling_session_stopped PControlResponse.ProfilingSessionStopped oneof data
  3 running_processes PControlResponse.RunningProcesses oneof data
  4 current_host_agent_version PControlResponse.CurrentHostAgentVersion oneof data
  5 bookmark_event PControlResponse.HostAgentBookmarkEvent oneof data
  6 profiling_session_scheduled PControlResponse.ProfilingSessionScheduled oneof data
  7 compiled_class_file PControlResponse.CompiledClassFile oneof data
message PControlResponse.ProfilingSessionStarted
  1 start_profiling_timestamp int64
  2 data repeated PControlResponse.ProfilingSessionStarted.DiscoveryElement
message PControlResponse.ProfilingSessionStarted.DiscoveryElement
  1 name string
  2 values map<string, string>
message PControlResponse.ProfilingSessionScheduled
  1 timestamp int64
message PControlResponse.ProfilingSessionStopped
  1 timestamp int64
  2 stop StoppedReason
message PControlResponse.RunningProcesses
  1 collect_time int64
  2 process_descriptor repeated PControlResponse.ProcessDescriptor
message PControlResponse.ProcessDescriptor
  1 pid int32
  2 user string
  3 group string
  4 uptime int64
  5 command string
  6 env_version int32
  7 process_type ProcessType
  8 is_profiled_by_others bool
message PControlResponse.CompiledClassFile
  1 compiledClassFile bytes
message PControlResponse.CurrentHostAgentVersion
  1 version string
message PControlResponse.HostAgentBookmarkEvent
  1 category string
  2 title string
  3 description string
  4 start_time int64
  5 end_time int64
  6 metadata map<string, string>
message PData
  1 metadata Metadata
  2 payload PData.Payload
message PData.Payload
  1 telemetry_generic_data_bulk PData.TelemetryGenericDataBulk oneof data
  2 thread_info_bulk PData.ThreadInfoDataBulk oneof data
  3 heap_record_bulk PData.HeapRecordBulk oneof data
  4 exceptions_bulk PData.ExceptionsBulk oneof data
  5 api_bulk PData.ApiDataBulk oneof data
  6 io_bulk PData.IO oneof data
  7 method_dict PData.MethodDictionary oneof data
  8 jfr PData.BinaryRecord oneof data
message PData.BinaryRecord
  1 data bytes
  2 api_bulk PData.ApiBulk
  3 error_msg string
message PData.ApiBulk
  1 api_dictionary map<int32, PData.ApiBulk.ApiSymbol>
  2 api_token repeated PData.ApiBulk.ApiToken
message PData.ApiBulk.ApiSymbol
  1 api_name string
  2 rate float
message PData.ApiBulk.ApiToken
  1 api_id int32
  2 thread_id int32
  3 start_time uint64
  4 end_time uint64
message PData.TelemetryGenericDataBulk
  1 bulk_start_timestamp uint64
  2 bulk_end_timestamp uint64
  3 name string
  4 metrics_values repeated PData.TelemetryGenericDataBulk.MetricsValue
  5 tags map<string, string>
message PData.TelemetryGenericDataBulk.MetricsValue
  1 collect_time uint64
  2 value float
message PData.CallFrame
  1 self_time uint64
  2 method_info PData.Method
  3 metric map<uint64, PData.CallFrame.Metric>
  4 child_call_frame repeated PData.CallFrame
message PData.CallFrame.Metric
  1 score uint32
  2 hit uint32
  3 bitset_score uint64
  4 bitset_hit uint64
  5 estimated_active_time int64
  6 line_number repeated int32
message PData.ThreadInfoDataBulk
  1 bulk_start_timestamp uint64
  2 bulk_end_timestamp uint64
  3 thread_info repeated PData.ThreadInfoDataBulk.ThreadInfo
  4 call_stack_collection repeated PData.CallFrame
  5 sampling_period uint32
  6 wall_clock uint64
  7 process_cpu_time uint64
  8 call_stack_dictionary map<uint64, PData.Method>
  9 clock_times map<uint64, PData.ThreadInfoDataBulk.Clock>
message PData.ThreadInfoDataBulk.Clock
  1 wall_clock uint64
  2 process_cpu_time uint64
message PData.ThreadInfoDataBulk.ThreadInfo
  1 system_thread_id int64
  2 platform_thread_id int64
  3 start_time uint64
  4 end_time uint64
  5 cpu_usage float
  6 name string
  7 group_name string
  8 dynamic_data repeated PData.ThreadInfoDataBulk.ThreadInfo.DynamicData
  9 dynamic_data_start_idx int32
  10 dynamic_data_end_idx int32
message PData.ThreadInfoDataBulk.ThreadInfo.DynamicData
  1 collect_time int64
  2 state PData.ThreadInfoDataBulk.ThreadInfo.DynamicData.State
  3 ctx_switch_count uint32
  4 cpu_time uint64
  5 wall_clock uint64
  6 process_cpu_time uint64
  7 voluntary_ctxt_switches uint32
  8 nonvoluntary_ctxt_switches uint32
  9 read_bytes uint64
  10 write_bytes uint64
  11 blkio_count uint32
  12 blkio_delay uint32
  13 tx_type string
enum PData.ThreadInfoDataBulk.ThreadInfo.DynamicData.State
  UNDEFINED 0
  RUNNABLE 1
  BLOCKED 2
  WAITING 3
  TIMED_WAITING 4
  IO 5
message PData.Method
  1 method_id uint64
  2 class_signature string
  3 method_signature string
message PData.CallStackElement
  1 method PData.Method
  2 line_number_to_score map<uint32, uint32>
message PData.HeapRecordBulk
  1 timestamp uint64
  2 heap_record repeated PData.HeapRecordBulk.HeapRecord
  3 used_bytes uint64
  4 total_bytes uint64
  5 sampled_used_bytes uint64
  6 call_stack_dictionary map<uint64, PData.Method>
message PData.HeapRecordBulk.HeapRecord
  1 call_stack_element repeated PData.CallStackElement
  2 object_type string
  3 allocated_size uint64
  4 allocated_count uint64
  5 released_size uint64
  6 released_count uint64
  7 allocation_rate uint64
  8 release_rate uint64
  9 identifier uint64
  10 line_number_to_size map<uint32, int64>
  11 line_number_to_count map<uint32, int64>
  12 tx_type string
message PData.ExceptionsBulk
  1 bulk_start_timestamp uint64
  2 bulk_end_timestamp uint64
  3 data repeated PData.ExceptionsBulk.ExceptionData
  4 call_stack_dictionary map<uint64, PData.Method>
message PData.ExceptionsBulk.ExceptionData
  1 timestamp uint64
  2 exception_type string
  3 call_stack_elements repeated PData.CallStackElement
  4 exception_catching_method PData.CallStackElement
  5 thread_id repeated int64
  6 message string
  7 tx_type string
message PData.ApiDataBulk
  1 bulk_start_timestamp uint64
  2 bulk_end_timestamp uint64
  3 data repeated PData.ApiDataBulk.ApiData
message PData.ApiDataBulk.ApiData
  1 timestamp uint64
  2 transaction_type string
  3 throughput uint64
  4 statues map<string, bytes>
message PData.IO
  1 bulk_start_timestamp uint64
  2 bulk_end_timestamp uint64
  3 data repeated PData.IO.Data
  4 call_stack_dictionary map<uint64, PData.Method>
enum PData.IO.IoType
  IO_UNDEFINED 0
  FILE 1
  SOCKET 2
enum PData.IO.OperationType
  OT_UNDEFINED 0
  WRITE 1
  READ 2
message PData.IO.Data
  1 file_descriptor string
  2 io_type PData.IO.IoType
  3 io_operation PData.IO.OperationType
  4 platform_thread_id int64
  5 thread_name string
  6 thread_group_name string
  7 io_buckets_data_value repeated PData.IO.IoBucketData
message PData.IO.IoBucketData
  1 collect_time uint64
  2 count uint32
  3 latency uint32
  4 io_bytes uint64
  5 sampled_io_stack repeated PData.CallStackElement
message PData.MethodDictionary
  1 method_dictionary map<uint64, PData.Method>
  2 timestamp uint64
enum ProcessType
  JVM 0
enum PlatformType
  PROCESS 0
  DOCKER_CONTAINER 1
  KUBERNETES 2
enum StoppedReason
  NORMAL 0
  EXPIRED 1
  TOMBSTONE 2
file control.proto
  syntax proto3
  package com.trelvo.ostrel.profiler.protocol.control
  import common.proto
  options java_multiple_files: true go_package: "./"
message ProfileSubject
  1 node_name string
  2 client_id string
  3 pid int32
message ProfileDetails
  1 profile_period_delay_sec int32
  2 profile_session_duration_sec int32
  3 telemetry TelemetryProfilingRequest
message TelemetryProfilingRequest
  1 sampling_interval_ms int32
  2 batch_size int32
message StartProfilingSession
  1 session_id com.trelvo.ostrel.profiler.protocol.common.SessionId
  2 group_session_id com.trelvo.ostrel.profiler.protocol.common.SessionId
  3 profile_subject ProfileSubject
  4 profile_details ProfileDetails
message StopProfilingSession
  1 session_id com.trelvo.ostrel.profiler.protocol.common.SessionId
  2 group_session_id com.trelvo.ostrel.profiler.protocol.common.SessionId
  3 profile_subject ProfileSubject
  4 reason string
message ProfilingSessionStarted
  1 session_id com.trelvo.ostrel.profiler.protocol.common.SessionId
  2 group_session_id com.trelvo.ostrel.profiler.protocol.common.SessionId
  3 start_profiling_timestamp int64
  4 data repeated ProfilingSessionStarted.DiscoveryElement
message ProfilingSessionStarted.DiscoveryElement
  1 name string
  2 values map<string, string>
message ProfilingSessionStopped
  1 session_id com.trelvo.ostrel.profiler.protocol.common.SessionId
  2 group_session_id com.trelvo.ostrel.profiler.protocol.common.SessionId
  3 stop_profiling_timestamp int64
message ProfilingUnitRemovedDetected
  1 current_time int64
message AbortSession
  1 session_id com.trelvo.ostrel.profiler.protocol.common.SessionId
message GetRunningProcesses
  1 name_mask string
  2 user_mask string
  3 group_mask string
  4 from_pid int32
  5 to_pid int32
  6 command_mask string
  7 process_type repeated ProcessType
message RunningProcesses
  1 collect_time int64
  2 process_descriptor repeated ProcessDescriptor
message ProcessDescriptor
  1 pid int32
  2 user string
  3 group string
  4 uptime int64
  5 command string
  6 env_version int32
  7 process_type ProcessType
  8 is_profiled_by_others bool
message StartVersionUpgrade
  1 new_version string
message CurrentHostAgentVersion
  1 version string
enum ProcessType
  JVM 0
file common.proto
  syntax proto3
  package com.trelvo.ostrel.profiler.protocol.common
  options java_multiple_files: true go_package: "./"
message SessionId
  1 session_id string
file profile-data.proto
  syntax proto3
  package com.trelvo.ostrel.profiler.protocol.data
  import common.proto
  options java_multiple_files: true go_package: "./"
message MetaDataCommonBulkInfo
  1 session_id com.trelvo.ostrel.profiler.protocol.common.SessionId
  2 group_session_id com.trelvo.ostrel.profiler.protocol.common.SessionId
  3 bulk_start_timestamp int64
  4 bulk_end_timestamp int64
message TelemetryGenericDataBulk
  1 metadata MetaDataCommonBulkInfo
  2 name string
  3 metrics_values repeated TelemetryGenericDataBulk.MetricsValue
  4 tags map<string, string>
message TelemetryGenericDataBulk.MetricsValue
  1 collect_time int64
  2 value float
message Discovery
  1 metadata MetaDataCommonBulkInfo
  2 data repeated Discovery.DiscoveryElement
message Discovery.DiscoveryElement
  1 name string
  2 values map<string, string>
)schemas";

}  // namespace

// The whole description is compared as one string, so a change to any number, name, type, label,
// oneof, enum value or option fails this single check, and both texts are printed.
TEST(Wire, SchemasMatchTheirDescriptionFieldByField) { EXPECT_EQ(describeSchemas(), EXPECTED_SCHEMAS); }
