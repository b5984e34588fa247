/*
 * Buffers protobuf output in a reusable std::string, either written directly or through a gzip
 * stream at level 7 layered on top. Each get() empties the buffer and returns a new stream for one
 * message. str() then returns the bytes written since, and for the gzip form it first closes the
 * stream so the trailer lands in the buffer.
 */
#include "ZRA_ZlibStream.h"

using google::protobuf::io::GzipOutputStream;
using google::protobuf::io::StringOutputStream;
using google::protobuf::io::ZeroCopyOutputStream;

namespace {
constexpr std::string::size_type BUFFER_RESERVE = 8192;
constexpr int COMPRESSION_LEVEL = 7;
}  // namespace

ZRA_Buffer_OutputStream::ZRA_Buffer_OutputStream() { m_buffer.reserve(BUFFER_RESERVE); }

// The old StringOutputStream is destroyed before a new one is bound to the emptied string, so two
// streams never share m_buffer.
StringOutputStream* ZRA_Buffer_OutputStream::restart() {
  m_buffer.resize(BUFFER_RESERVE);
  m_buffer.clear();
  buffer_stream.reset();
  buffer_stream.reset(new StringOutputStream(&m_buffer));
  return buffer_stream.get();
}

ZeroCopyOutputStream* ZRA_Buffer_OutputStream::get() { return restart(); }

const std::string& ZRA_Buffer_OutputStream::str() { return m_buffer; }

ZeroCopyOutputStream* ZRA_ZLIB_OutputStream::get() {
  options.format = GzipOutputStream::GZIP;
  options.compression_level = COMPRESSION_LEVEL;
  // An abandoned gzip stream still writes into buffer_stream when closed.
  if (gzip_stream) {
    gzip_stream->Close();
    gzip_stream.reset();
  }
  gzip_stream.reset(new GzipOutputStream(restart(), options));
  return gzip_stream.get();
}

const std::string& ZRA_ZLIB_OutputStream::str() {
  if (gzip_stream) gzip_stream->Close();
  return m_buffer;
}
