// Response body decoders: gzip, deflate (zlib-wrapped, as servers usually send it, or raw),
// brotli and zstd. Each pulls the raw body through an 8 KiB buffer. A body may be several gzip
// members or zstd frames in a row (RFC 1952, RFC 8878), and each is decoded; any other byte
// after the compressed data ends is an error, never dropped. A decoding error names its format.
#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>

#include "quib/http/sender.hpp"

namespace quib::http {
namespace {

class Decoder : public ByteReader {
 public:
  // `format` names the coding in error texts ("gzip data is invalid: ...").
  Decoder(std::unique_ptr<ByteReader> inner, std::string_view format) : inner_(std::move(inner)), format_(format) {}

  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    while (true) {
      if (ended_ && in_pos_ < in_len_) {
        if (!next_stream()) return invalid("unexpected data after the end of the compressed data");
        ended_ = false;
      }
      if (seen_input_ && !ended_) {
        std::size_t consumed = 0, produced = 0;
        auto step = decode(std::span<const char>(in_.data() + in_pos_, in_len_ - in_pos_), buffer,
                           consumed, produced);
        if (!step) return invalid(step.error());
        in_pos_ += consumed;
        ended_ = *step;
        if (produced > 0) return produced;
        if (in_pos_ < in_len_) {
          if (consumed > 0 || ended_) continue;
          // Input and room for output, yet nothing moved: waiting would never end.
          return invalid("the decoder stopped before the end of the data");
        }
      }
      if (inner_done_) {
        // An empty body (a HEAD answer, a 204) has nothing to decode.
        if (!seen_input_ || ended_) return 0;
        return invalid("unexpected end of compressed data");
      }
      auto n = inner_->read(in_);
      if (!n) return std::unexpected(n.error());
      in_pos_ = 0;
      in_len_ = *n;
      inner_done_ = *n == 0;
      seen_input_ = seen_input_ || *n > 0;
    }
  }

 protected:
  // Decodes from `in` into `out`; true once the current stream has ended, with all its output
  // given. The output is then complete unless more bytes follow.
  virtual std::expected<bool, std::string> decode(std::span<const char> in, std::span<char> out,
                                                  std::size_t& consumed, std::size_t& produced) = 0;
  // Bytes follow an ended stream: true when they may begin another one (and the decoder is
  // ready for it), false when the format has one stream only.
  virtual bool next_stream() = 0;

 private:
  std::unexpected<std::string> invalid(std::string_view cause) const {
    return std::unexpected(std::string(format_) + " data is invalid: " + std::string(cause));
  }

  std::unique_ptr<ByteReader> inner_;
  std::string_view format_;
  std::array<char, 8192> in_{};
  std::size_t in_pos_ = 0, in_len_ = 0;
  bool inner_done_ = false;
  bool seen_input_ = false;
  bool ended_ = false;
};

class ZlibDecoder final : public Decoder {
 public:
  // `gzip`: gzip framing; otherwise the first bytes decide between zlib-wrapped and raw deflate.
  ZlibDecoder(std::unique_ptr<ByteReader> inner, bool gzip)
      : Decoder(std::move(inner), gzip ? "gzip" : "deflate"), gzip_(gzip) {}
  ~ZlibDecoder() override {
    if (started_) inflateEnd(&z_);
  }

 protected:
  std::expected<bool, std::string> decode(std::span<const char> in, std::span<char> out,
                                          std::size_t& consumed, std::size_t& produced) override {
    if (!started_) {
      int bits = 15 + 16;
      if (!gzip_) bits = looks_like_zlib(in) ? 15 : -15;
      if (inflateInit2(&z_, bits) != Z_OK) return std::unexpected("zlib initialisation failed");
      started_ = true;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z_, Z_NO_FLUSH);
    consumed = in.size() - z_.avail_in;
    produced = out.size() - z_.avail_out;
    if (rc == Z_STREAM_END) return true;
    if (rc == Z_BUF_ERROR) return false;
    if (rc != Z_OK) return std::unexpected(std::string(z_.msg ? z_.msg : "invalid compressed data"));
    return false;
  }

  // Another gzip member may follow; a deflate stream is alone.
  bool next_stream() override { return gzip_ && inflateReset(&z_) == Z_OK; }

 private:
  // RFC 1950 header: deflate method, window up to 32K, check bits.
  static bool looks_like_zlib(std::span<const char> in) {
    if (in.size() < 2) return false;
    const auto cmf = static_cast<unsigned char>(in[0]);
    const auto flg = static_cast<unsigned char>(in[1]);
    return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
  }
  bool gzip_;
  bool started_ = false;
  z_stream z_{};
};

class BrotliDecoder final : public Decoder {
 public:
  explicit BrotliDecoder(std::unique_ptr<ByteReader> inner)
      : Decoder(std::move(inner), "Brotli"), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(state_); }

 protected:
  std::expected<bool, std::string> decode(std::span<const char> in, std::span<char> out,
                                          std::size_t& consumed, std::size_t& produced) override {
    std::size_t avail_in = in.size(), avail_out = out.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
    const auto rc = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    consumed = in.size() - avail_in;
    produced = out.size() - avail_out;
    if (rc == BROTLI_DECODER_RESULT_ERROR)
      return std::unexpected(std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_))));
    return rc == BROTLI_DECODER_RESULT_SUCCESS;
  }

  // A Brotli body is one stream.
  bool next_stream() override { return false; }

 private:
  BrotliDecoderState* state_;
};

class ZstdDecoder final : public Decoder {
 public:
  explicit ZstdDecoder(std::unique_ptr<ByteReader> inner)
      : Decoder(std::move(inner), "zstd"), stream_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

 protected:
  std::expected<bool, std::string> decode(std::span<const char> in, std::span<char> out,
                                          std::size_t& consumed, std::size_t& produced) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(stream_, &output, &input);
    consumed = input.pos;
    produced = output.pos;
    if (ZSTD_isError(rc)) return std::unexpected(std::string(ZSTD_getErrorName(rc)));
    // 0: a frame has ended and all its output is given.
    return rc == 0 && (consumed > 0 || produced > 0);
  }

  // The stream begins the next frame (or skips a skippable one) by itself.
  bool next_stream() override { return true; }

 private:
  ZSTD_DStream* stream_;
};

}  // namespace

std::unique_ptr<ByteReader> decoding_reader(std::unique_ptr<ByteReader> raw, ContentEncoding encoding) {
  switch (encoding) {
    case ContentEncoding::Gzip: return std::make_unique<ZlibDecoder>(std::move(raw), true);
    case ContentEncoding::Deflate: return std::make_unique<ZlibDecoder>(std::move(raw), false);
    case ContentEncoding::Brotli: return std::make_unique<BrotliDecoder>(std::move(raw));
    case ContentEncoding::Zstd: return std::make_unique<ZstdDecoder>(std::move(raw));
    case ContentEncoding::Identity: break;
  }
  return raw;
}

}  // namespace quib::http
