#include "protocol/plain_msg.hpp"

#include <limits>
#include <type_traits>

#include "protocol/terminal/wire.hpp"

namespace velomink::protocol {

namespace mp = msgpack;

namespace {

constexpr mp::VariantNames kNames{"PlainMsg",
                                  std::span<const std::string_view>(kPlainMsgKindNames)};

template <class A>
constexpr bool is_workspace_envelope =
    std::is_same_v<A, WorkspaceRequestEnvelope> || std::is_same_v<A, WorkspaceResponseEnvelope> ||
    std::is_same_v<A, WorkspaceEventEnvelope>;

// 0 unit (heartbeat), 2 struct (process_exit), 1 newtype (every record kind).
constexpr auto kKinds = [] {
  std::array<std::uint8_t, kPlainMsgKindCount> k{};
  k.fill(1);
  k[static_cast<std::size_t>(PlainMsgKind::Heartbeat)] = 0;
  k[static_cast<std::size_t>(PlainMsgKind::ProcessExit)] = 2;
  return k;
}();

// The process_exit content. Its map form passes over every key that is not "code" (or index
// 0), whatever its type; the array and bin forms are the record's own.
struct ProcessExitCodec {
  using Rec = mp::RecordCodec<PlainMsg::ProcessExit>;

  static mp::DecodeResult<PlainMsg::ProcessExit> read(mp::Reader& r) {
    const mp::Token t = VM_MP_TRY(r.next());
    if (t.family != mp::Family::Map) return Rec::read_rest(r, t);
    VM_MP_TRY_VOID(r.enter());
    PlainMsg::ProcessExit out;
    bool seen = false;
    for (std::uint32_t k = 0; k < t.length; ++k) {
      const mp::Token key = VM_MP_TRY(r.next());
      bool is_code = false;
      switch (key.family) {
        case mp::Family::Str:
        case mp::Family::Bin: {
          const base::ByteView name = VM_MP_TRY(r.payload(key.length));
          is_code = base::as_chars(name) == "code";
          break;
        }
        case mp::Family::UInt:
          is_code = key.u() == 0;
          break;
        default:
          VM_MP_TRY_VOID(r.skip_rest(key));
          break;
      }
      if (!is_code) {
        VM_MP_TRY_VOID(r.skip());
        continue;
      }
      if (seen) return mp::decode_fail(mp::DecodeError::duplicate_field("code"));
      seen = true;
      out.code = VM_MP_TRY(mp::Codec<std::optional<std::int32_t>>::read(r));
    }
    r.leave();
    return out;
  }
};

template <class S>
void write_msg(mp::Writer<S>& w, const PlainMsg& msg) {
  std::visit(
      [&](const auto& content) {
        using A = std::decay_t<decltype(content)>;
        const std::string_view name = msg.kind_name();
        if constexpr (std::is_same_v<A, PlainMsg::Heartbeat>) {
          w.str(name);
        } else if constexpr (std::is_same_v<A, PlainMsg::ProcessExit>) {
          w.variant_header(name);
          ProcessExitCodec::Rec::write(w, content);
        } else if constexpr (is_workspace_envelope<A>) {
          w.variant_header(name);
          A::write(w, content);
        } else {
          serialize_variant(w, name, content);
        }
      },
      msg.value);
}

// Converts to a message holding a value-initialised content of kind I: initialising a result
// from it builds the message in the result's own storage (a conversion's prvalue is not moved).
template <std::size_t I>
struct EmptyOfKind {
  operator PlainMsg() const { return PlainMsg{PlainMsg::Variant(std::in_place_index<I>)}; }
};

// The contents with readers of their own (the record kinds are read in place instead).
template <class A>
mp::DecodeResult<A> read_content(mp::Reader& r) {
  if constexpr (std::is_same_v<A, PlainMsg::ProcessExit>)
    return ProcessExitCodec::read(r);
  else
    return A::read_map(r);
}

}  // namespace

void serialize(mp::VecWriter& w, const PlainMsg& msg) {
  write_msg(w, msg);
}
void serialize(mp::CountWriter& w, const PlainMsg& msg) {
  write_msg(w, msg);
}

mp::EncodeResult<base::Bytes> serialize(const PlainMsg& msg) {
  mp::CountWriter counter{mp::CountSink()};
  write_msg(counter, msg);
  if (!counter.ok()) return std::unexpected(*counter.error());
  base::Bytes out;
  out.reserve(counter.sink().total());
  mp::VecWriter w{mp::VecSink(out)};
  write_msg(w, msg);
  if (!w.ok()) return std::unexpected(*w.error());
  return out;
}

mp::DecodeResult<PlainMsg> decode_plain_msg(std::span<const std::uint8_t> input) {
  mp::Reader r(input);
  const mp::Token t = VM_MP_TRY(r.next());
  const mp::EnumHead head = VM_MP_TRY(mp::read_enum_head_rest(r, t, kNames, kKinds));
  return mp::detail::visit_index<kPlainMsgKindCount>(
      head.index, [&](auto I) -> mp::DecodeResult<PlainMsg> {
        using A = std::variant_alternative_t<I(), PlainMsg::Variant>;
        if constexpr (std::is_same_v<A, PlainMsg::Heartbeat>) {
          return PlainMsg{PlainMsg::Variant(std::in_place_index<I()>)};
        } else if constexpr (std::is_same_v<A, PlainMsg::ProcessExit> || is_workspace_envelope<A>) {
          A content = VM_MP_TRY(read_content<A>(r));
          return PlainMsg{PlainMsg::Variant(std::in_place_index<I()>, std::move(content))};
        } else {
          // The record is read where the result holds it: a message is not moved on its way out.
          mp::DecodeResult<PlainMsg> out(std::in_place, EmptyOfKind<I()>{});
          if (auto st = deserialize_into(r, std::get<I()>(out->value)); !st) [[unlikely]]
            out = mp::decode_fail(std::move(st).error());
          return out;
        }
      });
}

}  // namespace velomink::protocol
