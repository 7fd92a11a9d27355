// Generated workspace responses of every kind and every result record: the byte counter equals
// the written length (and the size formulas the message counter relies on), and what is
// written reads back equal, directly and through a buffered value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/workspace/response.hpp"

namespace mp = velomink::protocol::msgpack;
using velomink::base::Bytes;
using namespace velomink::protocol;  // NOLINT: the records under test
using Resp = WorkspaceResponse;

namespace {

// The envelope test takes the kind from the round number modulo 16, so 200 rounds give twelve full
// cycles plus kinds 0 to 7 once more. Fewer than 16 rounds would leave some kinds untested there.
constexpr int kRounds = 200;

// ---- generator --------------------------------------------------------------------------------

class Gen {
 public:
  // One text or byte string in `long_one_in` is longer than 65,535 bytes (or just at it).
  explicit Gen(std::uint64_t seed, std::size_t long_one_in = 1024)
      : rng_(seed), long_one_in_(long_one_in) {}

  bool coin() { return pick(2) == 0; }
  // Gives 0 to n - 1, so n must not be zero. Seeds are fixed and braced lists evaluate left to
  // right, so a failing round is drawn again identically on the next run; adding or moving a draw
  // changes every value after it.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  // Mostly the boundaries of the MessagePack integer forms, sometimes any value of the type.
  template <class T>
  T uint() {
    static constexpr std::uint64_t edges[] = {0,
                                              1,
                                              127,
                                              128,
                                              255,
                                              256,
                                              65535,
                                              65536,
                                              0xffffffff,
                                              0x100000000,
                                              ~0ull,
                                              1700000000,
                                              1700000000000ull};
    const std::uint64_t max = std::numeric_limits<T>::max();
    std::uint64_t v = pick(4) == 0 ? rng_() : edges[pick(std::size(edges))];
    // Clamping rather than truncating keeps large edges useful for narrow types: 65536 drawn for a
    // 16-bit field becomes 65535, where a plain cast would wrap it to 0.
    return static_cast<T>(v > max ? max : v);
  }
  std::int32_t i32() {
    static constexpr std::int32_t edges[] = {0,
                                             -1,
                                             -32,
                                             -33,
                                             -128,
                                             -129,
                                             -32768,
                                             -32769,
                                             127,
                                             128,
                                             255,
                                             256,
                                             65535,
                                             65536,
                                             std::numeric_limits<std::int32_t>::min(),
                                             std::numeric_limits<std::int32_t>::max()};
    // The cast keeps the low 32 bits of the draw, so the random branch yields negative numbers as
    // well as positive ones.
    return pick(4) == 0 ? static_cast<std::int32_t>(rng_()) : edges[pick(std::size(edges))];
  }

  // Texts across the string header sizes, with multi-byte characters; rarely above 65,535 bytes.
  std::string text() {
    // Lengths are in bytes, not characters, because the string header stores bytes. The pairs
    // 31/32 and 255/256 sit on either side of a header size change.
    static constexpr std::size_t lengths[] = {0, 1, 3, 31, 32, 100, 255, 256};
    std::size_t n = lengths[pick(std::size(lengths))];
    if (pick(long_one_in_) == 0) n = pick(2) ? 65535 : 65536;
    // Up to 64 random characters, repeated for longer texts (cheap to make, still UTF-8).
    const std::size_t head = std::min<std::size_t>(n, 64);
    std::string seed;
    // A three-byte character is added only when three bytes are still free, so the seed ends at
    // exactly `head` bytes and no character is cut in half.
    while (seed.size() < head) {
      if (head - seed.size() >= 3 && pick(8) == 0)
        seed += "\xe2\x82\xac";  // U+20AC
      else
        seed += static_cast<char>('a' + pick(26));
    }
    // Whole copies of the seed are appended while they fit and the rest is padded with 'x'. For n
    // = 100 the seed has 64 bytes, a second copy would reach 128, so one copy and 36 'x' are used.
    // An empty seed has to stop the loop, as it would otherwise add nothing forever.
    std::string out;
    out.reserve(n);
    while (out.size() + seed.size() <= n && !seed.empty()) out += seed;
    out.append(n - out.size(), 'x');
    return out;
  }
  std::optional<std::string> opt_text() {
    return coin() ? std::optional<std::string>(text()) : std::nullopt;
  }
  template <class T>
  std::optional<T> opt_uint() {
    return coin() ? std::optional<T>(uint<T>()) : std::nullopt;
  }
  Bytes bytes() {
    static constexpr std::size_t lengths[] = {0, 1, 255, 256, 300};
    std::size_t n = lengths[pick(std::size(lengths))];
    // One byte past the largest length a 16-bit header can hold, so this value needs the 32-bit
    // form.
    if (pick(long_one_in_) == 0) n = 65536;
    Bytes out(n);
    const std::uint64_t seed = rng_();
    // The eight seed bytes are cycled and mixed with the index, so neighbouring blocks of eight
    // differ and a shifted or dropped block shows up in the comparison.
    for (std::size_t k = 0; k < n; ++k)
      out[k] = static_cast<std::uint8_t>(seed >> (8 * (k % 8)) ^ k);
    return out;
  }
  // Lists: mostly short, sometimes at the 15/16 array-header edge; lists inside list elements
  // stay short so that values do not grow without bound.
  template <class F>
  auto list(F&& make) {
    // Zero is listed twice, which makes an empty outer list twice as likely as any other single
    // length.
    static constexpr std::size_t outer[] = {0, 0, 1, 2, 3, 15, 16};
    static constexpr std::size_t inner[] = {0, 1, 2};
    const std::size_t n =
        depth_ == 0 ? outer[pick(std::size(outer))] : inner[pick(std::size(inner))];
    // The depth is raised before the elements are made, so a list built inside `make` draws from
    // `inner`. A database preview can thus hold 16 objects, but at most 2 columns in each. The
    // decrement must match, or later top-level lists would stay short.
    ++depth_;
    std::vector<decltype(make())> out;
    for (std::size_t k = 0; k < n; ++k) out.push_back(make());
    --depth_;
    return out;
  }

  // ---- records ------------------------------------------------------------------------------

  WorkspaceCapabilities capabilities() {
    // Values are matched to fields by position. Swapping two neighbours of the same type still
    // compiles, so a change in the record's field order has to be followed here by hand.
    return {coin(),
            coin(),
            coin(),
            coin(),
            uint<std::uint16_t>(),
            uint<std::uint16_t>(),
            uint<std::uint16_t>(),
            uint<std::uint32_t>(),
            uint<std::uint32_t>(),
            uint<std::uint8_t>()};
  }
  DirectoryEntry entry() {
    return {text(), text(), coin(), uint<std::uint64_t>(), opt_uint<std::uint64_t>()};
  }
  DirectoryPage directory() {
    return {text(), list([&] { return entry(); }), opt_uint<std::uint16_t>(), coin(), coin()};
  }
  FileSearchPage search() {
    return {list([&] { return entry(); }), coin()};
  }
  ArchiveEntry archive_entry() {
    return {text(), coin(), uint<std::uint64_t>(), opt_uint<std::uint64_t>()};
  }
  DatabaseColumn column() { return {text(), text(), coin(), coin()}; }
  DatabaseObject object() {
    return {text(), text(), opt_text(), list([&] { return column(); })};
  }
  FilePreview preview() {
    // The bound of `pick` must equal the number of cases including the default; a new alternative
    // is not generated until both are extended.
    switch (pick(6)) {
      case 0:
        return {FilePreview::Text{text(), text(), text(), coin()}};
      case 1:
        return {FilePreview::Image{text(), text(), uint<std::uint32_t>(), uint<std::uint32_t>(),
                                   bytes(), coin()}};
      case 2:
        return {
            FilePreview::Archive{text(), text(), list([&] { return archive_entry(); }), coin()}};
      case 3:
        return {FilePreview::Database{text(), text(), uint<std::uint64_t>(),
                                      list([&] { return object(); }), coin()}};
      case 4:
        return {FilePreview::Binary{text(), uint<std::uint64_t>()}};
      default:
        return {FilePreview::TooLarge{text(), uint<std::uint64_t>(), uint<std::uint64_t>()}};
    }
  }
  ContentPage page() { return {bytes(), opt_text(), coin()}; }
  GitChange change() { return {text(), opt_text(), text(), coin()}; }
  GitStatus status() {
    return {text(), list([&] { return change(); }), text()};
  }
  GitSummary summary() {
    return {text(),
            opt_text(),
            uint<std::uint32_t>(),
            uint<std::uint32_t>(),
            uint<std::uint32_t>(),
            uint<std::uint32_t>(),
            uint<std::uint32_t>(),
            text()};
  }
  GitMutationResult mutation() { return {text(), summary()}; }
  GitRef ref() { return {text(), text(), text(), coin(), text()}; }
  GitHistoryItem item() {
    return {text(),
            text(),
            text(),
            text(),
            uint<std::uint64_t>(),
            list([&] { return text(); }),
            list([&] { return text(); })};
  }
  GitHistoryPage history() {
    return {list([&] { return item(); }), opt_text()};
  }
  GitCommitDetail detail() {
    return {item(), text(), list([&] { return change(); }), page()};
  }
  ShellDescriptor shell() {
    return {text(),
            text(),
            uint<std::uint16_t>(),
            uint<std::uint16_t>(),
            uint<std::uint64_t>(),
            coin(),
            coin() ? std::optional<std::int32_t>(i32()) : std::nullopt};
  }
  ShellSnapshot snapshot() {
    return {shell(), uint<std::uint64_t>(), uint<std::uint64_t>(), bytes(), coin()};
  }
  // The code is cast from 0 to 13, so an enumerator with a value above 13 is not generated unless
  // this bound grows.
  WorkspaceError error() { return {static_cast<WorkspaceErrorCode>(pick(14)), text(), coin()}; }
  // Kinds 0 to 13 select a payload and any other number gives an Ack. The envelope test passes 0
  // to 14 and keeps 15 for errors, so a new kind also needs the modulus and the error slot there
  // to move.
  Resp response(std::size_t kind) {
    switch (kind) {
      case 0:
        return {capabilities()};
      case 1:
        return {directory()};
      case 2:
        return {search()};
      case 3:
        return {preview()};
      case 4:
        return {summary()};
      case 5:
        return {status()};
      case 6:
        return {page()};
      case 7:
        return {history()};
      case 8:
        return {detail()};
      case 9:
        return {list([&] { return ref(); })};
      case 10:
        return {mutation()};
      case 11:
        return {list([&] { return shell(); })};
      case 12:
        // The wrapper gives this payload its own type, which keeps it apart from the bare snapshot
        // of the next case although both carry the same data.
        return {ShellCreated{snapshot()}};
      case 13:
        return {snapshot()};
      default:
        return {Resp::Ack{}};
    }
  }

 private:
  std::mt19937_64 rng_;
  std::size_t long_one_in_;
  // Number of `list` calls currently running; zero means the next list is an outermost one.
  int depth_ = 0;
};

// ---- writing and reading ----------------------------------------------------------------------

template <class T>
Bytes enc(const T& v, bool named) {
  Bytes out;
  mp::Writer<mp::VecSink> w{mp::VecSink(out), named};
  mp::write(w, v);
  EXPECT_TRUE(w.ok());
  return out;
}
template <class T>
std::size_t count(const T& v, bool named) {
  mp::Writer<mp::CountSink> w{mp::CountSink(), named};
  mp::write(w, v);
  return mp::count_result(w);
}
template <class T>
mp::DecodeResult<T> direct(const Bytes& in) {
  mp::Reader r(in);
  auto v = mp::Codec<T>::read(r);
  // A codec that stops early could still return an equal value, so the reader must also have
  // reached the end. A failed decode is passed on for the caller to report.
  if (v && r.position() != in.size()) ADD_FAILURE() << "bytes left after the value";
  return v;
}
template <class T>
mp::DecodeResult<T> buffered(const Bytes& in) {
  mp::Reader r(in);
  auto b = mp::BufferedValue::read(r);
  if (!b) return mp::decode_fail(std::move(b).error());
  return mp::Codec<T>::read_buffered(b->root());
}

// Says whether the positional form is also read back. `CountOnly` still compares its counted and
// written lengths.
enum class Compact { RoundTrips, CountOnly };

// Counter equals written length in both forms; the named form reads back on both paths, the
// positional form too where it is unambiguous.
template <class T>
void check(const T& v, Compact compact = Compact::RoundTrips) {
  // The length comparison comes before the `continue`, so it covers both forms whatever `compact`
  // says. The fatal assertions guard the dereferences below them, but they leave this function
  // only; callers have to test for a fatal failure themselves.
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "named" : "positional");
    const Bytes bytes = enc(v, named);
    ASSERT_EQ(count(v, named), bytes.size());
    if (!named && compact == Compact::CountOnly) continue;
    auto d = direct<T>(bytes);
    ASSERT_TRUE(d.has_value()) << "direct: " << d.error().text();
    EXPECT_TRUE(*d == v) << "direct";
    auto b = buffered<T>(bytes);
    ASSERT_TRUE(b.has_value()) << "buffered: " << b.error().text();
    EXPECT_TRUE(*b == v) << "buffered";
  }
}

// A DatabaseObject written positionally without table_name is read with its columns in that
// place, so only objects that carry a table name come back from the positional form.
bool positional_safe(const DatabaseObject& o) {
  return o.table_name.has_value();
}
// Previews other than databases pass, as does a database with no objects. One object without a
// table name is enough to make the whole preview count-only.
bool positional_safe(const FilePreview& p) {
  const auto* db = std::get_if<FilePreview::Database>(&p.value);
  if (!db) return true;
  for (const auto& o : db->objects)
    if (!positional_safe(o)) return false;
  return true;
}

// The envelope with its response's value before its kind (the buffered path of every payload).
Bytes value_first(const WorkspaceResponseEnvelope& e) {
  Bytes out;
  mp::VecWriter w{mp::VecSink(out)};
  // The header announces three entries, so exactly three keys must follow on both the error and
  // the success path.
  w.map_header(3);
  w.str("request_id");
  w.str(e.request_id);
  w.str("project_id");
  w.str(e.project_id);
  w.str("result");
  if (const auto* err = std::get_if<WorkspaceError>(&e.result.value)) {
    w.variant_header("Err");
    mp::write(w, *err);
    // An error has no kind and value pair to swap. Returning here also guarantees that the
    // `std::get` below finds a response and does not throw.
    return out;
  }
  const Resp& r = std::get<Resp>(e.result.value);
  w.variant_header("Ok");
  // With the value first, the reader meets the payload before it knows its type and must hold it
  // until the kind arrives.
  w.map_header(2);
  w.str("value");
  // An Ack has no content, so nil stands in its place and the map still has a value for its key.
  std::visit(
      [&](const auto& payload) {
        if constexpr (std::is_same_v<std::decay_t<decltype(payload)>, Resp::Ack>)
          w.nil();
        else
          mp::write(w, payload);
      },
      r.value);
  w.str("kind");
  w.str(r.kind_name());
  return out;
}

// ---- the size formulas ----------------------------------------------------------------------

std::size_t str_len(const std::string& s) {
  const std::size_t n = s.size();
  return n + (n < 32 ? 1 : n < 256 ? 2 : n < 65536 ? 3 : 5);
}
// Shortest unsigned form including its type byte: 127 takes 1, 128 takes 2, 256 takes 3, 65536
// takes 5 and 0x100000000 takes 9.
std::size_t uint_len(std::uint64_t v) {
  return v < 128 ? 1 : v < 256 ? 2 : v < 65536 ? 3 : v <= 0xffffffffull ? 5 : 9;
}
// Non-negative values use the unsigned forms, so 200 takes 2 bytes and 40000 takes 3, while -129
// already takes 3. The last case is 5 because the argument comes from a 32-bit field; wider values
// would need a 9-byte case.
std::size_t int_len(std::int64_t v) {
  if (v >= -32 && v <= 127) return 1;
  if ((v >= -128 && v <= -33) || (v >= 128 && v <= 255)) return 2;
  if ((v >= -32768 && v <= -129) || (v >= 256 && v <= 65535)) return 3;
  return 5;
}
// Length of an array header alone: 15 elements take 1 byte, 16 take 3.
std::size_t header_len(std::size_t n) {
  return n < 16 ? 1 : n < 65536 ? 3 : 5;
}
// An absent text is written as nil, which is one byte. This fits only fields that keep their place
// when empty, not those left out altogether.
std::size_t opt_str_len(const std::optional<std::string>& s) {
  return s ? str_len(*s) : 1;
}

// The constant holds the record header, the one-byte flag and, when named, the keys. An absent
// time is left out entirely. With one-letter name and path and size 0, the named form is 30 + 2 +
// 2 + 1 = 35 bytes; a time of 1700000000 adds 22 for its key and 5 for its value, giving 62.
std::size_t formula(const DirectoryEntry& e, bool named) {
  return (named ? 30 : 2) + str_len(e.name) + str_len(e.path) + uint_len(e.size) +
         (e.modified_unix_seconds ? (named ? 22 : 0) + uint_len(*e.modified_unix_seconds) : 0);
}
// Unlike the time of a directory entry, a missing `old_path` still costs its key and a nil, so its
// key is part of the constant 30.
std::size_t formula(const GitChange& c, bool named) {
  return (named ? 30 : 2) + str_len(c.path) + str_len(c.status) + opt_str_len(c.old_path);
}
// The record has no flag, so the positional constant is just the array header. The named 86 is the
// map header plus 85 bytes of keys.
std::size_t formula(const GitSummary& s, bool named) {
  return (named ? 86 : 1) + str_len(s.branch) + opt_str_len(s.upstream) + uint_len(s.ahead) +
         uint_len(s.behind) + uint_len(s.staged_count) + uint_len(s.unstaged_count) +
         uint_len(s.untracked_count) + str_len(s.fingerprint);
}
std::size_t formula(const GitRef& r, bool named) {
  return (named ? 35 : 2) + str_len(r.name) + str_len(r.short_name) + str_len(r.kind) +
         str_len(r.oid);
}
// Without a `named` argument the formula describes the named form only, and the test calls it that
// way. The optional time is omitted when absent, as in a directory entry.
std::size_t formula(const ArchiveEntry& e) {
  return 25 + str_len(e.path) + uint_len(e.size) +
         (e.modified_unix_seconds ? 22 + uint_len(*e.modified_unix_seconds) : 0);
}
std::size_t formula(const DatabaseColumn& c) {
  return 43 + str_len(c.name) + str_len(c.declared_type);
}
// The 19 is the map header plus the keys `name`, `kind` and `columns` (1 + 5 + 5 + 8). The
// `table_name` key adds 11 only when present. An object "t" of kind "table" with neither table
// name nor columns takes 19 + 2 + 6 + 1 = 28 bytes.
std::size_t formula(const DatabaseObject& o) {
  std::size_t n = 19 + str_len(o.name) + str_len(o.kind) +
                  (o.table_name ? 11 + str_len(*o.table_name) : 0) + header_len(o.columns.size());
  for (const auto& c : o.columns) n += formula(c);
  return n;
}
std::size_t formula(const GitHistoryItem& i) {
  // The bracketed numbers are the keys in field order, each its name length plus one header byte:
  // `oid` gives 4 and `authored_at_unix_ms` gives 20. Renaming a field changes its number.
  std::size_t n = 1 + (4 + 10 + 8 + 7 + 20 + 12 + 12) + str_len(i.oid) + str_len(i.short_oid) +
                  str_len(i.subject) + str_len(i.author) + uint_len(i.authored_at_unix_ms) +
                  header_len(i.decorations.size()) + header_len(i.parent_oids.size());
  for (const auto& s : i.decorations) n += str_len(s);
  for (const auto& s : i.parent_oids) n += str_len(s);
  return n;
}
// The two single bytes are the record header and the flag. A missing exit code is nil and keeps
// its key, so 58 applies whether or not the shell has exited.
std::size_t formula(const ShellDescriptor& d, bool named) {
  return (named ? 58 : 0) + 1 + str_len(d.shell_id) + str_len(d.title) + uint_len(d.cols) +
         uint_len(d.rows) + uint_len(d.last_output_seq) + 1 +
         (d.exit_code ? int_len(*d.exit_code) : 1);
}
// A directory page: its `entries` field is the key (8), the array header and each entry.
std::size_t formula(const DirectoryPage& p) {
  // Terms follow the fields: map header, `path` key and text, `entries`, the 12-byte `next_offset`
  // key with its number or nil, then two flags with keys of 9 and 7 bytes.
  std::size_t n = 1 + 5 + str_len(p.path) + 8 + header_len(p.entries.size()) + 12 +
                  (p.next_offset ? uint_len(*p.next_offset) : 1) + 9 + 1 + 7 + 1;
  for (const auto& e : p.entries) n += formula(e, true);
  return n;
}

// ================================================================================================

// One round of every record.
void check_every_record(Gen& g) {
  check(g.capabilities());
  check(g.entry());
  check(g.directory());
  check(g.search());
  check(g.archive_entry());
  check(g.column());
  // Kept in a variable because the choice of mode and the check must see the same object; two
  // calls to the generator would give two different ones.
  const DatabaseObject obj = g.object();
  check(obj, positional_safe(obj) ? Compact::RoundTrips : Compact::CountOnly);
  const FilePreview preview = g.preview();
  check(preview, positional_safe(preview) ? Compact::RoundTrips : Compact::CountOnly);
  check(g.page());
  check(g.change());
  check(g.status());
  check(g.summary());
  check(g.mutation());
  check(g.ref());
  check(g.item());
  check(g.history());
  check(g.detail());
  check(g.shell());
  check(g.snapshot());
  check(g.error());
}

TEST(WorkspaceResponseProperty, EveryRecordCountsAndReadsBack) {
  Gen g(0x5eed'0004);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    check_every_record(g);
    // A fatal assertion inside `check` returns from that call alone, so the remaining records of
    // the round still run. This test is what ends the loop.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // A few rounds where long texts and byte strings (str 32, bin 32) are common.
  Gen long_values(0x5eed'0005, 3);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    check_every_record(long_values);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(WorkspaceResponseProperty, EveryKindThroughTheEnvelope) {
  Gen g(0x5eed'0015);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Every kind in turn, and an error every sixteenth envelope.
    const std::size_t kind = static_cast<std::size_t>(round) % 16;
    WorkspaceResponseEnvelope env{
        g.text(), g.text(),
        kind == 15 ? WorkspaceResult{g.error()} : WorkspaceResult{g.response(kind)}};
    const Bytes bytes = enc(env, true);
    // The size function, the counting writer and the real encoding must agree on one number.
    ASSERT_EQ(WorkspaceResponseEnvelope::encoded_size(env), bytes.size());
    mp::CountWriter c{mp::CountSink()};
    WorkspaceResponseEnvelope::write(c, env);
    ASSERT_EQ(mp::count_result(c), bytes.size());
    // The envelope's map header and keys, the two strings, then the result entry.
    mp::CountWriter rc{mp::CountSink()};
    WorkspaceResponse::write(rc, env.result);
    // The 1 is the map header and each 11 is a ten-character key with its header byte. The
    // `result` key is not added because `WorkspaceResponse::write` counts it along with the value.
    ASSERT_EQ(
        1 + 11 + 11 + str_len(env.request_id) + str_len(env.project_id) + mp::count_result(rc),
        bytes.size());

    mp::Reader r(bytes);
    auto back = WorkspaceResponseEnvelope::read_map(r);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_TRUE(*back == env);
    // Equality alone would not reveal unread bytes, so the reader must stand at the end.
    EXPECT_EQ(r.position(), bytes.size());

    const Bytes swapped = value_first(env);
    mp::Reader sr(swapped);
    auto from_buffer = WorkspaceResponseEnvelope::read_map(sr);
    ASSERT_TRUE(from_buffer.has_value()) << from_buffer.error().text();
    // Reordering the keys must not change the decoded envelope, so the result is compared with the
    // same original.
    EXPECT_TRUE(*from_buffer == env);

    // The positional envelope is checked for its length only and is not read back here.
    ASSERT_EQ(count(env, false), enc(env, false).size());
  }
}

TEST(WorkspaceResponseProperty, CountersMatchTheSizeFormulas) {
  Gen g(0x5eed'0107);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // These five records have formulas for both forms; fresh values are drawn for each form.
    for (bool named : {true, false}) {
      const DirectoryEntry e = g.entry();
      EXPECT_EQ(count(e, named), formula(e, named));
      const GitChange ch = g.change();
      EXPECT_EQ(count(ch, named), formula(ch, named));
      const GitSummary s = g.summary();
      EXPECT_EQ(count(s, named), formula(s, named));
      const GitRef ref = g.ref();
      EXPECT_EQ(count(ref, named), formula(ref, named));
      const ShellDescriptor d = g.shell();
      EXPECT_EQ(count(d, named), formula(d, named));
    }
    const ArchiveEntry a = g.archive_entry();
    EXPECT_EQ(count(a, true), formula(a));
    const DatabaseObject o = g.object();
    EXPECT_EQ(count(o, true), formula(o));
    const GitHistoryItem item = g.item();
    EXPECT_EQ(count(item, true), formula(item));
    const DirectoryPage page = g.directory();
    EXPECT_EQ(count(page, true), formula(page));

    // The record counters of the message byte counter add exactly these lengths.
    mp::CountWriter c{mp::CountSink()};
    // One counter collects all four lengths, so each helper must add to it and not reset it. The
    // object and history item from above are reused, while the entry and shell are new draws.
    const DirectoryEntry e = g.entry();
    const ShellDescriptor d = g.shell();
    directory_entry_encoded_len(e, c);
    DatabaseObject::encoded_size(o, c);
    git_history_item_encoded_len(item, c);
    shell_descriptor_encoded_len(d, c);
    EXPECT_EQ(mp::count_result(c),
              formula(e, true) + formula(o) + formula(item) + formula(d, true));
  }
}

}  // namespace
