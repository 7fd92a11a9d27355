#pragma once
// What a link has written on its current connection that the host's side has not acknowledged
// yet. A write only hands bytes to the kernel: when the host closes or resets the connection
// before its side has taken them, they are gone although every write succeeded. Counting the
// acknowledged bytes tells which lines those were, so that the link can write them again on
// its next connection (lines the host's side acknowledged but never read are the host's to
// lose: nothing here can see them).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace velomink::gui_bridge {

template <class Item>
class UnacknowledgedLines {
 public:
  // A new connection; `acknowledged` is the count the system gave right after the connect
  // (its opening may count), none when it cannot tell: then nothing is ever written again.
  void start(std::optional<std::uint64_t> acknowledged) {
    lines_.clear();
    base_ = acknowledged;
    written_ = 0;
  }

  // A line of `size` bytes went out; `item` is what to write again should it turn out lost
  // (none for lines that are not worth it, such as a heartbeat).
  void written(std::size_t size, std::optional<Item> item) {
    written_ += size;
    if (base_ && item) lines_.push_back({written_, std::move(*item)});
  }

  // Forgets the lines the host's side has acknowledged by now.
  void acknowledged(std::optional<std::uint64_t> count) {
    if (!base_ || !count) return;
    const std::uint64_t taken = *count >= *base_ ? *count - *base_ : 0;
    while (!lines_.empty() && lines_.front().end <= taken) lines_.pop_front();
  }

  // The lines the host's side never acknowledged, oldest first, once the connection has
  // failed; the record is empty afterwards.
  std::vector<Item> take_lost(std::optional<std::uint64_t> count) {
    std::vector<Item> lost;
    if (count)
      acknowledged(count);
    else
      lines_.clear();  // nothing to tell them by: take them as delivered
    for (auto& line : lines_) lost.push_back(std::move(line.item));
    lines_.clear();
    return lost;
  }

 private:
  struct Line {
    std::uint64_t end;  // offset just past the line on this connection
    Item item;
  };
  std::deque<Line> lines_;
  std::optional<std::uint64_t> base_;
  std::uint64_t written_ = 0;
};

}  // namespace velomink::gui_bridge
