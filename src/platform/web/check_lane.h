#pragma once

// Slow credential checks waiting for their turn, apart from the threads that
// answer. They run one at a time, taking turns between the clients' sources,
// so a flood of new wrong passwords from one place delays the check of a
// scraper elsewhere by one check at most. The waiting is bounded per source
// and in all, by count and by bytes; beyond, a check is refused at once.
// Each waiting check holds only what it needs (the credentials), never the
// request.
//
// A scraper repeats the same credentials on every scrape, while a flood of
// guesses sends new ones; so credentials asked again before their outcome is
// known (refused for want of room, or still waiting) take the turn of their
// own small line, beside the sources', and a flood from the scraper's own
// address cannot keep its login out. What tells them again is a fixed-size
// filter of keyed digests (never a password or a hash), which forgets the
// oldest after many thousands.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tessellon::http {

// What the checks of a client are counted under: its IPv4 address, or the
// /64 network of its IPv6 address (one host holds a whole /64). IPv4 mapped
// into IPv6 counts as IPv4; anything else unparsed is taken as it is.
std::string checkSource(std::string_view address);

class CheckLane {
 public:
  struct Limits {
    std::size_t perSource = 16;  // checks waiting for one source at most
    std::size_t total = 1024;    // and for all together
    std::size_t bytes = std::size_t{16} << 20;
    std::size_t repeats = 4;  // checks waiting in the line of repeated credentials
  };
  using Task = std::function<void()>;
  // A keyed digest of the credentials a check is for; its bits are taken as
  // they are, so it must be one nobody can choose.
  using Mark = std::array<unsigned char, 32>;

  explicit CheckLane(Limits limits);
  CheckLane() : CheckLane(Limits{}) {}
  // Checks still waiting are dropped, their `done` never run.
  ~CheckLane();
  CheckLane(const CheckLane&) = delete;
  CheckLane& operator=(const CheckLane&) = delete;

  // Runs `check`, then `done`, on the lane's thread, in the turn of
  // `source`; `bytes` is what the two hold. False, and nothing runs, when
  // that would pass a limit. With a `mark` seen before, the check waits in
  // the line of repeats when it has room, whatever the other limits.
  bool submit(const std::string& source, std::size_t bytes, Task check, Task done,
              const std::optional<Mark>& mark = std::nullopt);

  // What the waiting and running checks hold, by the count given to submit;
  // the filter of marks is apart, 64 KiB once the first mark came, never more.
  std::size_t bytes() const;
  std::size_t waiting() const;

 private:
  struct Waiting {
    std::size_t bytes;
    Task check;
    Task done;
  };
  // The marks of the last 16,384 to 32,768 checks asked for, as two
  // generations of a Bloom filter: the older one is dropped when the newer
  // is full. At most once in about 200 a mark never given is taken for one seen,
  // which gives a guess one turn in the line of repeats, no more.
  class Seen {
   public:
    static constexpr std::size_t bitsEach = std::size_t{1} << 18;
    static constexpr std::size_t perGeneration = 16384;
    Seen();
    bool has(const Mark& mark) const;
    void add(const Mark& mark);

   private:
    using Bits = std::array<std::uint64_t, bitsEach / 64>;
    static std::size_t bitOf(const Mark& mark, std::size_t i);
    static bool has(const Bits& bits, const Mark& mark);
    std::unique_ptr<Bits> newer_;
    std::unique_ptr<Bits> older_;
    std::size_t added_ = 0;
  };
  bool admit(std::deque<Waiting>& line, Waiting waiting);
  void run();

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::map<std::string, std::deque<Waiting>, std::less<>> bySource_;
  std::deque<Waiting> repeats_;
  // Sources with checks waiting, next first; nothing stands for the repeats.
  std::deque<std::optional<std::string>> turns_;
  std::unique_ptr<Seen> seen_;  // made with the first mark
  std::size_t waiting_ = 0;
  std::size_t bytes_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // started with the first check
};

}  // namespace tessellon::http
