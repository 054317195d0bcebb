// Small helpers shared by the HTTP tests.
#pragma once

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "quib/http/body.hpp"
#include "quib/http/client.hpp"
#include "quib/http/event.hpp"
#include "quib/http/sender.hpp"
#include "quib/http/types.hpp"

namespace quib::http::test_support {

inline SendableHttpRequest get(std::string url) {
  SendableHttpRequest r;
  r.url = std::move(url);
  r.method = "GET";
  return r;
}

// A stream body of fixed text.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// A bound of the send's own, its time-out, for a test whose send pauses (its body read in
// pieces, its upload read ahead): were a wake inside the client lost, the send would wait for
// good; it fails instead, saying "Timeout of 30s reached".
constexpr std::chrono::seconds kSendBound{30};
inline SendableHttpRequest bounded(SendableHttpRequest r) {
  r.timeout = kSendBound;
  return r;
}

inline std::shared_ptr<const HttpClient> client(HttpConnectionOptions options = {}) {
  auto built = build_client(options);
  if (!built) throw std::runtime_error(built.error().message());
  return built->client;
}

inline std::string body_text(SendableHttpResponse& response) {
  auto reader = response.body_reader();
  if (!reader) return "<" + reader.error().message() + ">";
  auto text = read_all(**reader);
  return text ? *text : "<" + text.error() + ">";
}

// `data` compressed by zlib: `window_bits` 31 gives gzip, 15 the zlib wrapper, -15 raw deflate.
inline std::string gzip(const std::string& data, int window_bits = 31) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// `data` compressed by Brotli and by zstd.
inline std::string brotli(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(), reinterpret_cast<const uint8_t*>(data.data()),
                        &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

inline std::string zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// A 200 whose chunked body is `count` chunks of one byte each ('a' to 'z' over and over),
// with the body it carries.
struct OneByteChunks {
  std::string reply;
  std::string body;
};
inline OneByteChunks one_byte_chunks(int count) {
  OneByteChunks out{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", {}};
  for (int i = 0; i < count; ++i) {
    const char byte = static_cast<char>('a' + i % 26);
    out.body.push_back(byte);
    out.reply += "1\r\n";
    out.reply += byte;
    out.reply += "\r\n";
  }
  out.reply += "0\r\n\r\n";
  return out;
}

// The variant names of the events, in order.
inline std::vector<std::string> kinds(const std::vector<HttpEvent>& events) {
  static constexpr const char* kNames[] = {"setting",   "info",        "redirect",       "send_url",
                                           "receive_url", "header_up", "header_down", "chunk_sent",
                                           "chunk_received", "dns_resolved"};
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(kNames[e.index()]);
  return out;
}

}  // namespace quib::http::test_support
