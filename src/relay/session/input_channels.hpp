#pragma once
// Sending on a session channel without waiting.
//
// A plain try_send is not enough with Asio 1.81: once a pending receive on a buffered channel
// has been cancelled (a receiver that lost a race, as the output and input tasks' receivers do
// all the time), the channel refuses every try_send, although it has room, until the next
// receive waits on it. A send started with async_send is kept instead (buffered, or queued as a
// waiting send that the next receive takes, in order), so no request is lost in that window.

#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/system/error_code.hpp>

namespace velomink::relay::session {

// Queues one item; false only when the channel is closed (the item is dropped).
template <class Channel, class... Args>
bool deliver(Channel& channel, Args&&... args) {
  if (!channel.is_open()) return false;
  channel.async_send(boost::system::error_code{}, std::forward<Args>(args)..., boost::asio::detached);
  return true;
}

}  // namespace velomink::relay::session
