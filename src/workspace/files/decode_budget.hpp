#pragma once
// The memory that image decoding may hold at once. Every thumbnail reserves what its decode will
// allocate (read from the image's header) before it allocates it, and gives it back once its
// large buffers are freed. A reservation that would go past the budget waits, in arrival order:
// a later small one never overtakes an earlier large one, so a stream of small images cannot
// starve a large one. A reservation larger than the whole budget is granted when nothing else is
// held, and holds the budget alone until it is given back.
//
// The waits block the calling thread; previews run on the workspace request pool, whose other
// requests go on meanwhile.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace velomink::workspace::files {

class DecodeBudget {
 public:
  static constexpr std::uint64_t kDefaultBytes = 512ull * 1024 * 1024;

  explicit DecodeBudget(std::uint64_t capacity = kDefaultBytes) : capacity_(capacity) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Bytes held from the moment `acquire` returns until it is destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : owner_(other.owner_), bytes_(other.bytes_) {
      other.owner_ = nullptr;
    }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    [[nodiscard]] std::uint64_t bytes() const { return owner_ ? bytes_ : 0; }
    void release();

   private:
    friend class DecodeBudget;
    Lease(DecodeBudget* owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
    DecodeBudget* owner_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // Waits until `bytes` fit beside what is held and every earlier caller has been served.
  [[nodiscard]] Lease acquire(std::uint64_t bytes);

  [[nodiscard]] std::uint64_t capacity() const { return capacity_; }
  [[nodiscard]] std::uint64_t held() const;
  // Callers that are waiting in `acquire`.
  [[nodiscard]] std::size_t waiting() const;

 private:
  void give_back(std::uint64_t bytes);

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t held_ = 0;
  std::uint64_t next_ticket_ = 0;  // handed to the next caller
  std::uint64_t serving_ = 0;      // the ticket whose turn it is
};

// The budget every preview of the process shares.
DecodeBudget& shared_decode_budget();

}  // namespace velomink::workspace::files
