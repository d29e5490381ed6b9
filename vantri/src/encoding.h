// The network's input encodings, declared once: the planes of each, its
// version, and the occupancy routine they share.
//
// Version 1 is what the self-play module sends by its protocol: four
// occupancy planes, one per seat counted from the player to move, then the
// legal tiles. It never changes. An encoding with more planes (for the
// batched engine alone) takes the next version, so that a network records
// the encoding it was trained on and a mismatch is found when it loads
// instead of as a tensor of the wrong shape.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "cellset.h"

namespace vantri {

struct Encoding {
  std::uint32_t version;
  unsigned channels;
};

// One occupancy plane per seat, counted from the player to move.
inline constexpr unsigned kOccupancyChannels = 4;
// The module's encoding: occupancy, then the legal tiles of the player to move.
inline constexpr Encoding kModuleEncoding{1, kOccupancyChannels + 1};
inline constexpr unsigned kLegalChannel = kOccupancyChannels;
inline constexpr std::array kEncodings{kModuleEncoding};
inline constexpr unsigned kMaxChannels =
    std::max_element(kEncodings.begin(), kEncodings.end(),
                     [](const Encoding& a, const Encoding& b) { return a.channels < b.channels; })
        ->channels;

// Planes of an encoding: element [k][r][c] (channel-first) or [r][c][k]
// (channel-last), flattened row-major, one byte (0 or 1) each.
struct Planes {
  unsigned dim = 0;
  unsigned channels = 0;
  bool channels_last = false;
  std::array<std::uint8_t, kMaxChannels * kMaxCells> data{};

  std::size_t size() const { return std::size_t{channels} * dim * dim; }
  std::size_t index(unsigned k, unsigned r, unsigned c) const {
    return channels_last ? (std::size_t{r} * dim + c) * channels + k
                         : (std::size_t{k} * dim + r) * dim + c;
  }
  bool at(unsigned k, unsigned r, unsigned c) const { return data[index(k, r, c)] != 0; }
};

// Sets the occupancy planes of every covered cell: plane k holds the cells
// of the player k seats after `player`. `occupant(i)` is 0 for an empty
// cell, else its owner + 1. The planes' shape (dim, channels, layout) is
// the caller's.
template <class Occupant>
void encode_occupancy(unsigned player, Occupant&& occupant, Planes& planes) {
  const unsigned dim = planes.dim;
  for (unsigned i = 0; i < dim * dim; ++i) {
    const unsigned v = occupant(i);
    if (v == 0) continue;
    planes.data[planes.index((v - 1 - player) & 3u, i / dim, i % dim)] = 1;
  }
}

}  // namespace vantri
