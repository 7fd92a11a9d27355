#include "workspace/files/decode_budget.hpp"

#include <algorithm>

namespace velomink::workspace::files {

DecodeBudget::Lease& DecodeBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    bytes_ = other.bytes_;
    other.owner_ = nullptr;
  }
  return *this;
}

void DecodeBudget::Lease::release() {
  if (owner_) owner_->give_back(bytes_);
  owner_ = nullptr;
}

DecodeBudget::Lease DecodeBudget::acquire(std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  // Only the head of the line may take bytes; it takes them once they fit, or once nothing at
  // all is held when they never can.
  changed_.wait(lock, [&] {
    return ticket == serving_ && (held_ == 0 || bytes <= capacity_ - std::min(held_, capacity_));
  });
  held_ += bytes;
  ++serving_;
  lock.unlock();
  // The next in line may fit beside this one.
  changed_.notify_all();
  return Lease(this, bytes);
}

void DecodeBudget::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  changed_.notify_all();
}

std::uint64_t DecodeBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t DecodeBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

DecodeBudget& shared_decode_budget() {
  static DecodeBudget budget;
  return budget;
}

}  // namespace velomink::workspace::files
