/*
 * Builds the flat pre-order tree of a MessagePack value, either from a reader or node by node, and
 * describes its nodes for error messages. push_node() turns one token into one node, and
 * append_value_rest() repeats that with an explicit stack of open containers until the first value
 * is complete. New nodes go at the end of nodes_, so positions are kept as indexes: growing the
 * vector can move the nodes and would leave pointers dangling.
 */
#include "protocol/msgpack/buffered.hpp"

#include <utility>
#include <vector>

#include "protocol/msgpack/utf8.hpp"

namespace velomink::protocol::msgpack {

using detail::BufferedNode;

Unexpected BufferedRef::unexpected() const {
  switch (kind()) {
    case BufferedKind::Bool:
      return Unexpected::boolean(boolean());
    case BufferedKind::U8:
    case BufferedKind::U16:
    case BufferedKind::U32:
    case BufferedKind::U64:
      return Unexpected::unsigned_int(u());
    case BufferedKind::I8:
    case BufferedKind::I16:
    case BufferedKind::I32:
    case BufferedKind::I64:
      return Unexpected::signed_int(i());
    case BufferedKind::F32:
      return Unexpected::floating(real(), true);
    case BufferedKind::F64:
      return Unexpected::floating(real());
    case BufferedKind::Str:
      return Unexpected::str(text());
    case BufferedKind::Bytes:
      return Unexpected::bytes();
    case BufferedKind::Unit:
      return Unexpected::unit();
    case BufferedKind::Ext:
      return Unexpected::newtype_struct();
    case BufferedKind::Seq:
      return Unexpected::sequence();
    case BufferedKind::Map:
      return Unexpected::map();
  }
  return Unexpected::unit();
}

namespace {

BufferedNode make_node(BufferedKind kind) {
  BufferedNode n{};
  n.kind = kind;
  return n;
}

BufferedKind uint_kind(std::uint8_t marker) {
  switch (marker) {
    case 0xcd:
      return BufferedKind::U16;
    case 0xce:
      return BufferedKind::U32;
    case 0xcf:
      return BufferedKind::U64;
    default:
      return BufferedKind::U8;  // positive fixint, uint 8
  }
}
BufferedKind int_kind(std::uint8_t marker) {
  switch (marker) {
    case 0xd1:
      return BufferedKind::I16;
    case 0xd2:
      return BufferedKind::I32;
    case 0xd3:
      return BufferedKind::I64;
    default:
      return BufferedKind::I8;  // negative fixint, int 8
  }
}

// Appends the node of `t`; for a container returns its number of children (values).
DecodeResult<std::uint64_t> push_node(Reader& r, const Token& t, std::vector<BufferedNode>& nodes) {
  BufferedNode n{};
  switch (t.family) {
    case Family::Nil:
      n = make_node(BufferedKind::Unit);
      break;
    case Family::Bool:
      n = make_node(BufferedKind::Bool);
      n.bits = t.bits;
      break;
    case Family::UInt:
      n = make_node(uint_kind(t.marker));
      n.bits = t.bits;
      break;
    case Family::Int:
      n = make_node(int_kind(t.marker));
      n.bits = t.bits;
      break;
    case Family::F32:
    case Family::F64:
      n = make_node(t.family == Family::F32 ? BufferedKind::F32 : BufferedKind::F64);
      n.real = t.real;
      break;
    case Family::Str:
    case Family::Bin: {
      auto p = r.payload(t.length);
      if (!p) return decode_fail(std::move(p).error());
      // validate_utf8() gives a result only for bad text, so the negation means valid. Bad text is
      // kept as Bytes instead of failing, which leaves the verdict to whoever converts the value.
      const bool text = t.family == Family::Str && !validate_utf8(*p);
      n = make_node(text ? BufferedKind::Str : BufferedKind::Bytes);
      n.n = t.length;
      n.data = p->data();
      break;
    }
    case Family::Ext: {
      // An extension has no children but still needs a nesting level while its payload is read, so
      // it fails when the budget is used up.
      VM_MP_TRY_VOID(r.enter());
      auto p = r.payload(t.length);
      if (!p) return decode_fail(std::move(p).error());
      r.leave();
      n = make_node(BufferedKind::Ext);
      n.ext_type = t.ext_type;
      n.n = t.length;
      n.data = p->data();
      break;
    }
    case Family::Array:
    case Family::Map: {
      VM_MP_TRY_VOID(r.enter());
      n = make_node(t.family == Family::Map ? BufferedKind::Map : BufferedKind::Seq);
      n.n = t.length;
      n.next = 0;  // set when the container is closed
      // The container goes in ahead of its children, which gives the pre-order. The level entered
      // above stays taken until append_value_rest() closes the container.
      nodes.push_back(n);
      // A map counts keys and values separately. The product needs 64 bits: 4294967295 entries
      // make 8589934590 values.
      return t.family == Family::Map ? 2ull * t.length : std::uint64_t{t.length};
    }
    case Family::Reserved:
      return decode_fail(DecodeError::wrong_marker(t.marker));
  }
  nodes.push_back(n);
  return std::uint64_t{0};
}

}  // namespace

DecodeResult<std::size_t> BufferedValue::append_value_rest(Reader& r, const Token& first) {
  // The tree may already hold nodes, as when entries are appended to an open container, so the new
  // root is not always index 0.
  const std::size_t root = nodes_.size();
  const std::uint64_t kids = VM_MP_TRY(push_node(r, first, nodes_));
  if (first.family != Family::Array && first.family != Family::Map) return root;

  // Open containers: (node index, values still to read). Never recursive.
  std::vector<std::pair<std::size_t, std::uint64_t>> open;
  open.emplace_back(root, kids);
  while (!open.empty()) {
    // These are references into open.back(). The emplace_back() at the end of the loop may
    // invalidate them, so the count is lowered before the child is read and neither name is used
    // after it.
    auto& [index, left] = open.back();
    if (left == 0) {
      // All children are in, so the next free index is where the following sibling will go. For
      // [1, [2], 3] the nodes are 0 outer, 1 one, 2 inner, 3 two, 4 three: the inner array gets
      // next = 4 and the outer one next = 5.
      nodes_[index].next = nodes_.size();
      r.leave();
      open.pop_back();
      continue;
    }
    --left;
    auto t = r.next();
    if (!t) return decode_fail(std::move(t).error());
    const std::size_t at = nodes_.size();
    const std::uint64_t n = VM_MP_TRY(push_node(r, *t, nodes_));
    if (t->family == Family::Array || t->family == Family::Map) open.emplace_back(at, n);
  }
  return root;
}

DecodeResult<std::size_t> BufferedValue::append_value(Reader& r) {
  auto t = r.next();
  if (!t) return decode_fail(std::move(t).error());
  return append_value_rest(r, *t);
}

DecodeResult<BufferedValue> BufferedValue::read_rest(Reader& r, const Token& t) {
  BufferedValue v;
  // The tree is empty before this call, so the root lands at index 0, where root() looks for it,
  // and the returned index can be dropped.
  VM_MP_TRY_VOID(v.append_value_rest(r, t));
  return v;
}

DecodeResult<BufferedValue> BufferedValue::read(Reader& r) {
  auto t = r.next();
  if (!t) return decode_fail(std::move(t).error());
  return read_rest(r, *t);
}

std::size_t BufferedValue::append_bytes(ByteView bytes, bool is_text) {
  BufferedNode n =
      make_node(is_text && !validate_utf8(bytes) ? BufferedKind::Str : BufferedKind::Bytes);
  n.n = static_cast<std::uint32_t>(bytes.size());
  n.data = bytes.data();
  nodes_.push_back(n);
  return nodes_.size() - 1;
}

std::size_t BufferedValue::open_container(BufferedKind kind) {
  BufferedNode n = make_node(kind);
  n.next = 0;
  nodes_.push_back(n);
  return nodes_.size() - 1;
}

// Everything appended since open_container() becomes part of this container, so close it right
// after its last child and before any sibling is added. For a Map the count is in entries: two
// keys with two values make 2, not 4.
void BufferedValue::close_container(std::size_t index, std::uint32_t count) {
  nodes_[index].n = count;
  nodes_[index].next = nodes_.size();
}

}  // namespace velomink::protocol::msgpack
