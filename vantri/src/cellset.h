// CellSet: a set of board cells as a fixed bitset, bit i standing for cell i.
//
// Every board the library supports fits (kMaxDim² cells), so a set is a few
// machine words of plain data: copying a Game copies these by value, and the
// placement enumeration works on whole sets at a time with shifts and ANDs.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace vantri {

// Board sides the library accepts. The piece geometry needs at least four
// columns; the upper bound keeps every per-cell structure fixed in size.
inline constexpr unsigned kMinDim = 4;
inline constexpr unsigned kMaxDim = 20;
inline constexpr unsigned kMaxCells = kMaxDim * kMaxDim;

class CellSet {
 public:
  static constexpr unsigned kWords = (kMaxCells + 63) / 64;
  static constexpr unsigned kBits = kWords * 64;

  constexpr CellSet() = default;

  constexpr bool test(unsigned cell) const { return (w_[cell >> 6] >> (cell & 63)) & 1u; }
  constexpr void set(unsigned cell) { w_[cell >> 6] |= std::uint64_t{1} << (cell & 63); }
  constexpr void reset(unsigned cell) { w_[cell >> 6] &= ~(std::uint64_t{1} << (cell & 63)); }
  constexpr void clear() { w_ = {}; }

  constexpr bool empty() const {
    std::uint64_t any = 0;
    for (auto w : w_) any |= w;
    return any == 0;
  }
  constexpr unsigned count() const {
    unsigned n = 0;
    for (auto w : w_) n += static_cast<unsigned>(std::popcount(w));
    return n;
  }

  // Raw words, bit i of word w standing for cell 64 * w + i.
  constexpr std::uint64_t word(unsigned w) const { return w_[w]; }
  constexpr void set_word(unsigned w, std::uint64_t v) { w_[w] = v; }

  // The smallest member; kBits when the set is empty.
  constexpr unsigned first() const {
    for (unsigned i = 0; i < kWords; ++i) {
      if (w_[i] != 0) return i * 64 + static_cast<unsigned>(std::countr_zero(w_[i]));
    }
    return kBits;
  }

  // The greatest member; kBits when the set is empty.
  constexpr unsigned last() const {
    for (unsigned i = kWords; i-- > 0;) {
      if (w_[i] != 0) return i * 64 + 63 - static_cast<unsigned>(std::countl_zero(w_[i]));
    }
    return kBits;
  }

  // Calls f(cell) for every member, ascending.
  template <typename F>
  constexpr void for_each(F&& f) const {
    for (unsigned i = 0; i < kWords; ++i) {
      for (std::uint64_t w = w_[i]; w != 0; w &= w - 1) {
        f(i * 64 + static_cast<unsigned>(std::countr_zero(w)));
      }
    }
  }

  // Bit p of the result is bit p + n of this set (positions move down).
  constexpr CellSet shifted_down(unsigned n) const {
    CellSet r;
    const unsigned words = n >> 6, bits = n & 63;
    for (unsigned i = 0; i + words < kWords; ++i) {
      std::uint64_t v = w_[i + words] >> bits;
      if (bits != 0 && i + words + 1 < kWords) v |= w_[i + words + 1] << (64 - bits);
      r.w_[i] = v;
    }
    return r;
  }
  // Word w of shifted_down(n), without the others.
  constexpr std::uint64_t word_shifted_down(unsigned n, unsigned w) const {
    const unsigned from = w + (n >> 6), bits = n & 63;
    if (from >= kWords) return 0;
    std::uint64_t v = w_[from] >> bits;
    if (bits != 0 && from + 1 < kWords) v |= w_[from + 1] << (64 - bits);
    return v;
  }
  // Bit p + n of the result is bit p of this set (positions move up); bits
  // pushed past the end are dropped.
  constexpr CellSet shifted_up(unsigned n) const {
    CellSet r;
    const unsigned words = n >> 6, bits = n & 63;
    for (unsigned i = kWords; i-- > words;) {
      std::uint64_t v = w_[i - words] << bits;
      if (bits != 0 && i > words) v |= w_[i - words - 1] >> (64 - bits);
      r.w_[i] = v;
    }
    return r;
  }

  constexpr CellSet& operator|=(const CellSet& o) {
    for (unsigned i = 0; i < kWords; ++i) w_[i] |= o.w_[i];
    return *this;
  }
  constexpr CellSet& operator&=(const CellSet& o) {
    for (unsigned i = 0; i < kWords; ++i) w_[i] &= o.w_[i];
    return *this;
  }
  // Removes every member of o.
  constexpr CellSet& subtract(const CellSet& o) {
    for (unsigned i = 0; i < kWords; ++i) w_[i] &= ~o.w_[i];
    return *this;
  }
  friend constexpr CellSet operator|(CellSet a, const CellSet& b) { return a |= b; }
  friend constexpr CellSet operator&(CellSet a, const CellSet& b) { return a &= b; }
  friend constexpr bool operator==(const CellSet&, const CellSet&) = default;

 private:
  std::array<std::uint64_t, kWords> w_{};
};

}  // namespace vantri
