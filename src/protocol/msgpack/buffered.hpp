#pragma once
// BufferedValue: any MessagePack value read whole before its meaning is known (the content of
// an adjacently tagged enumeration that arrives before its tag, the fields beside the tag of an
// internally tagged one, the values lenient readers look at first).
//
// Compact by design: the whole tree lives in one flat array of 16-byte nodes in pre-order, and
// texts, binaries and extension data are views into the input. So the input must outlive the
// value; conversions copy only what they return. Building, walking and destroying never
// recurse, whatever the nesting.
//
// The integer kind follows the format read, not the value: positive fixint and uint 8 give U8,
// uint 16 U16, ... negative fixint and int 8 give I8, and so on.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/msgpack/decode_error.hpp"
#include "protocol/msgpack/reader.hpp"

namespace velomink::protocol::msgpack {

enum class BufferedKind : std::uint8_t {
  Bool,
  U8,
  U16,
  U32,
  U64,
  I8,
  I16,
  I32,
  I64,
  F32,
  F64,
  Str,    // valid UTF-8 text
  Bytes,  // a binary, or a text that is not valid UTF-8
  Unit,   // nil
  Ext,    // an extension: type code and data
  Seq,
  Map,  // entries in wire order, repeated keys kept
};

namespace detail {
struct BufferedNode {
  BufferedKind kind;
  std::int8_t ext_type;
  std::uint16_t reserved_;
  std::uint32_t n;  // Str/Bytes/Ext: byte length; Seq: elements; Map: entries
  union {
    std::uint64_t bits;        // Bool, integers (two's complement for signed)
    double real;               // F32 (widened), F64
    const std::uint8_t* data;  // Str, Bytes, Ext
    std::uint64_t next;        // Seq, Map: index of the node after the whole subtree
  };
};
static_assert(sizeof(BufferedNode) == 16);
}  // namespace detail

// A view of one node of a buffered tree (cheap to copy; valid while the tree and input live).
class BufferedRef {
 public:
  BufferedRef() = default;
  BufferedRef(const detail::BufferedNode* base, const detail::BufferedNode* node)
      : base_(base), node_(node) {}

  BufferedKind kind() const { return node_->kind; }
  bool is_integer() const { return kind() >= BufferedKind::U8 && kind() <= BufferedKind::I64; }
  bool is_unsigned() const { return kind() >= BufferedKind::U8 && kind() <= BufferedKind::U64; }
  bool boolean() const { return node_->bits != 0; }
  std::uint64_t u() const { return node_->bits; }
  std::int64_t i() const { return static_cast<std::int64_t>(node_->bits); }
  // Whether an integer node holds a negative value.
  bool negative() const { return !is_unsigned() && is_integer() && i() < 0; }
  double real() const { return node_->real; }
  std::string_view text() const {
    return std::string_view(reinterpret_cast<const char*>(node_->data), node_->n);
  }
  ByteView bytes() const { return ByteView(node_->data, node_->n); }
  std::int8_t ext_type() const { return node_->ext_type; }
  // Seq: number of elements; Map: number of entries; Str/Bytes/Ext: byte length.
  std::uint32_t size() const { return node_->n; }

  // First child (Seq: first element; Map: first key). Only when size() > 0.
  BufferedRef first_child() const { return BufferedRef(base_, node_ + 1); }
  // The node after this one's whole subtree (the next sibling inside its parent).
  BufferedRef next_sibling() const {
    if (kind() == BufferedKind::Seq || kind() == BufferedKind::Map)
      return BufferedRef(base_, base_ + node_->next);
    return BufferedRef(base_, node_ + 1);
  }

  // The "found" part of an error for this value.
  Unexpected unexpected() const;

  const detail::BufferedNode* node() const { return node_; }

 private:
  const detail::BufferedNode* base_ = nullptr;
  const detail::BufferedNode* node_ = nullptr;
};

// Walks the elements of a Seq (or the keys and values of a Map, alternately).
class BufferedChildren {
 public:
  explicit BufferedChildren(BufferedRef parent)
      : cur_(parent.size() ? parent.first_child() : BufferedRef()),
        left_(parent.kind() == BufferedKind::Map ? 2ull * parent.size() : parent.size()) {}
  bool done() const { return left_ == 0; }
  std::uint64_t left() const { return left_; }
  // The next child; only when !done().
  BufferedRef next() {
    BufferedRef r = cur_;
    if (--left_) cur_ = cur_.next_sibling();
    return r;
  }

 private:
  BufferedRef cur_;
  std::uint64_t left_;
};

class BufferedValue {
 public:
  BufferedValue() = default;

  // Reads the next value whole (every format is accepted; only 0xc1, the end of the input and
  // the nesting budget make it fail). Containers take their levels while they are read.
  static DecodeResult<BufferedValue> read(Reader& r);
  // The same for a value whose token was already read.
  static DecodeResult<BufferedValue> read_rest(Reader& r, const Token& t);

  // The root value; only when !empty().
  BufferedRef root() const { return BufferedRef(nodes_.data(), nodes_.data()); }
  BufferedRef at(std::size_t index) const {
    return BufferedRef(nodes_.data(), nodes_.data() + index);
  }
  bool empty() const { return nodes_.empty(); }
  std::size_t node_count() const { return nodes_.size(); }

  // Building a container node by node (the internally tagged reader keeps the entries beside
  // the tag this way): open_container() returns the container's index; append values or
  // append_value() subtrees; close_container() sets its count.
  std::size_t open_container(BufferedKind kind);
  void close_container(std::size_t index, std::uint32_t count);
  // Appends one value read from the input as a subtree; returns its index.
  DecodeResult<std::size_t> append_value(Reader& r);
  DecodeResult<std::size_t> append_value_rest(Reader& r, const Token& t);
  // Appends a text (Str when valid UTF-8, else Bytes) or, with `is_text` false, a binary whose
  // payload was already read; the bytes must lie in the input.
  std::size_t append_bytes(ByteView bytes, bool is_text);

 private:
  std::vector<detail::BufferedNode> nodes_;
};

}  // namespace velomink::protocol::msgpack
