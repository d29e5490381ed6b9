// The network's input encodings, declared once: the planes of each, its
// version, the occupancy routine they share, and the routine that fills the
// batched engine's.
//
// Version 1 is what the self-play module sends by its protocol: four
// occupancy planes, one per seat counted from the player to move, then the
// legal tiles. It never changes. The batched engine has an encoding of its
// own (kEngineEncoding, filled by engine_planes): the networks it plays and
// trains take their input in it, its rows, Game.planes and replay of the
// Python binding are encoded in it. Today it is the module's, plane for
// plane and with its version. A plane of its own is added there alone: its
// channel count and the next version below, the plane in engine_planes
// (encoding.cpp); Python reads the count, the version and the legal plane
// from the binding, so that a network records the encoding it was trained
// on and a mismatch is found when it loads instead of as a tensor of the
// wrong shape.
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
// The batched engine's encoding: today the module's planes in its order.
inline constexpr Encoding kEngineEncoding{1, kOccupancyChannels + 1};
inline constexpr unsigned kEngineLegalChannel = kOccupancyChannels;
inline constexpr std::array kEncodings{kModuleEncoding, kEngineEncoding};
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

class Game;

// The batched engine's encoding (kEngineEncoding) of `game`, for its player
// to move, in either layout.
Planes engine_planes(const Game& game, bool channels_last);

}  // namespace vantri
