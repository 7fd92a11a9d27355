#pragma once
// The wire machine in one include: writer/counter, reader, buffered values, decode errors,
// scalar codecs, declaration-driven records and the three enumeration styles.

#include "protocol/msgpack/buffered.hpp"
#include "protocol/msgpack/codec.hpp"
#include "protocol/msgpack/decode_error.hpp"
#include "protocol/msgpack/enum.hpp"
#include "protocol/msgpack/reader.hpp"
#include "protocol/msgpack/record.hpp"
#include "protocol/msgpack/utf8.hpp"
#include "protocol/msgpack/writer.hpp"
