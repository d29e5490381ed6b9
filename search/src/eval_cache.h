// EvalCache: the network's latest replies of one game, by the exact row they
// answered.
//
// A piece is laid tile by tile, so a search reaches one position by several
// orders of the same tiles, and a tree (not a graph) evaluates it once per
// order: about half of the rows a self-play game asks for repeat one it asked
// a few dozen rows before. A network's reply is a function of its row, so
// the engine can hand in the earlier reply instead of asking again; the
// search then sees the same numbers and plays the same game, with fewer
// rows. The key is the row's bytes and the network that answered (an arena
// game's seats may differ in network), compared whole, not only their hash.
//
// A fixed number of entries, replaced first in first out: the repeats are
// close together (64 entries a game hold nearly all of them), and a fixed
// table never allocates after the game's first replies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace search {

// The most replies a game may keep (Config::eval_cache): a kept reply of the
// real board takes about 4 KB, and an engine keeps one cache per game.
inline constexpr unsigned kMaxEvalCache = 1024;

class EvalCache {
 public:
  // A reply found: spans into the cache, valid until the next insert() or
  // clear().
  struct Reply {
    std::span<const float> policy;
    std::span<const float> values;
  };

  // Room for `capacity` replies of rows of `row_bytes` bytes, `policy_width`
  // policy logits and `value_width` value logits each; capacity 0 keeps
  // nothing.
  EvalCache(std::size_t capacity, std::size_t row_bytes, std::size_t policy_width, std::size_t value_width)
      : capacity_(capacity), row_bytes_(row_bytes), policy_width_(policy_width), value_width_(value_width) {}
  EvalCache() : EvalCache(0, 0, 0, 0) {}

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return size_; }

  // A hash of a row (its bytes eight at a time, mixed); equal rows have
  // equal hashes, so find() compares bytes only on a hash match.
  static std::uint64_t hash(std::span<const std::uint8_t> row) {
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ row.size();
    std::size_t i = 0;
    for (; i + 8 <= row.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, row.data() + i, 8);
      h = mix(h ^ w);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, row.data() + i, row.size() - i);
    return mix(h ^ tail);
  }

  std::optional<Reply> find(unsigned network, std::span<const std::uint8_t> row, std::uint64_t row_hash) const {
    for (std::size_t e = 0; e < size_; ++e) {
      if (hashes_[e] == row_hash && networks_[e] == network &&
          std::memcmp(rows_.data() + e * row_bytes_, row.data(), row_bytes_) == 0) {
        return Reply{{policies_.data() + e * policy_width_, policy_width_},
                     {values_.data() + e * value_width_, value_width_}};
      }
    }
    return std::nullopt;
  }

  // Keeps the reply to `row`, in place of the oldest one when full.
  // Precondition: the spans hold row_bytes, policy_width and value_width
  // elements, and the row is not already kept.
  void insert(unsigned network, std::span<const std::uint8_t> row, std::uint64_t row_hash,
              std::span<const float> policy, std::span<const float> values) {
    if (capacity_ == 0) return;
    if (rows_.empty()) {
      rows_.resize(capacity_ * row_bytes_);
      policies_.resize(capacity_ * policy_width_);
      values_.resize(capacity_ * value_width_);
      hashes_.resize(capacity_);
      networks_.resize(capacity_);
    }
    const std::size_t e = next_;
    next_ = (next_ + 1) % capacity_;
    size_ = std::max(size_, e + 1);
    hashes_[e] = row_hash;
    networks_[e] = network;
    std::copy(row.begin(), row.end(), rows_.begin() + static_cast<std::ptrdiff_t>(e * row_bytes_));
    std::copy(policy.begin(), policy.end(), policies_.begin() + static_cast<std::ptrdiff_t>(e * policy_width_));
    std::copy(values.begin(), values.end(), values_.begin() + static_cast<std::ptrdiff_t>(e * value_width_));
  }

  // Forgets every reply, keeping the memory (a new game in the same slot).
  void clear() {
    size_ = 0;
    next_ = 0;
  }

  // Bytes held (for memory figures).
  std::size_t bytes() const {
    return rows_.capacity() + (policies_.capacity() + values_.capacity()) * sizeof(float) +
           hashes_.capacity() * sizeof(std::uint64_t) + networks_.capacity() * sizeof(unsigned);
  }

 private:
  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
  }

  std::size_t capacity_;
  std::size_t row_bytes_;
  std::size_t policy_width_;
  std::size_t value_width_;
  std::size_t size_ = 0;
  std::size_t next_ = 0;
  std::vector<std::uint8_t> rows_;
  std::vector<float> policies_;
  std::vector<float> values_;
  std::vector<std::uint64_t> hashes_;
  std::vector<unsigned> networks_;
};

}  // namespace search
