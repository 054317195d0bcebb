// The member conversions of the most common member types, compiled here once instead of in every
// record's source (field.hpp declares them `extern`).
#include "quib/codec/field.hpp"

namespace quib::codec {

QUIB_CODEC_COMMON_MEMBER_OPS()

}  // namespace quib::codec
