// Serialization buffers of the outgoing messages: a plain buffer and its gzip
// variant, in which every data report becomes one complete gzip member.
// Both belong to the session-control thread and take no lock.
#ifndef ZRA_ZLIBSTREAM_H
#define ZRA_ZLIBSTREAM_H

#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <memory>
#include <string>

// One message at a time: get() starts it in an emptied buffer and returns the
// stream to serialize into; str() returns the bytes written since. The buffer
// keeps its capacity (at least 8192 bytes) from one message to the next.
class ZRA_Buffer_OutputStream {
 public:
  ZRA_Buffer_OutputStream();
  ZRA_Buffer_OutputStream(const ZRA_Buffer_OutputStream&) = delete;
  ZRA_Buffer_OutputStream& operator=(const ZRA_Buffer_OutputStream&) = delete;

  virtual google::protobuf::io::ZeroCopyOutputStream* get();
  virtual const std::string& str();

 protected:
  // Empties m_buffer and replaces buffer_stream with a new stream over it.
  google::protobuf::io::StringOutputStream* restart();

  std::string m_buffer;
  std::unique_ptr<google::protobuf::io::StringOutputStream> buffer_stream;
};

// Gzip variant (GZIP format, compression level 7): get() returns a new gzip
// stream over the emptied buffer, str() finishes the member (deflate rest and
// trailer) and returns it. A stream abandoned after a failed serialization is
// closed by the next get() before its buffer is emptied.
class ZRA_ZLIB_OutputStream : public ZRA_Buffer_OutputStream {
 public:
  ZRA_ZLIB_OutputStream() = default;

  google::protobuf::io::ZeroCopyOutputStream* get() override;
  const std::string& str() override;

 private:
  google::protobuf::io::GzipOutputStream::Options options;
  // Destroyed, and so closed, before the base's buffer_stream it writes into.
  std::unique_ptr<google::protobuf::io::GzipOutputStream> gzip_stream;
};

#endif  // ZRA_ZLIBSTREAM_H
