// Field tables of the commands library's records. The macros name each table after its record,
// so the name in error texts ("struct CmdGitStatusReq") cannot drift from the type; inside the
// field list the record is `Self`.
#pragma once

#include "quib/codec/codec.hpp"

#define QUIB_RECORD_SCHEMA(R, ...)                                                                \
  const ::quib::codec::RecordSchema<R>& record_schema(const R*) {                                  \
    using Self = R;                                                                                \
    static const ::quib::codec::Field<R> fields[] = {__VA_ARGS__};                                 \
    static const ::quib::codec::RecordSchema schema{#R, fields};                                   \
    return schema;                                                                                 \
  }

#define QUIB_EMPTY_RECORD_SCHEMA(R)                                                               \
  const ::quib::codec::RecordSchema<R>& record_schema(const R*) {                                  \
    static const ::quib::codec::RecordSchema<R> schema{#R};                                        \
    return schema;                                                                                 \
  }
