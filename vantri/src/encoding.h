// The network's input encodings, declared once: the planes of each, its
// version, the occupancy routine they share, and the routine that fills the
// batched engine's.
//
// Version 1 is what the self-play module sends by its protocol: four
// occupancy planes, one per seat counted from the player to move, then the
// legal tiles. It never changes. The batched engine has an encoding of its
// own (kEngineEncoding, filled by engine_planes): the networks it plays and
// trains take their input in it, its rows, Game.planes and replay of the
// Python binding are encoded in it. Version 1 is the module's, plane for
// plane; later versions add planes after it, each its own entry below
// and its planes in engine_planes (encoding.cpp). Which one the engine plays
// is a setting of its configuration; Python reads the versions and their
// channel counts from the binding, so that a network records the encoding
// it was trained on and a mismatch is found when it loads instead of as a
// tensor of the wrong shape.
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
// The batched engine's encodings, each the one before it with planes added
// after its own, so that a network of an earlier version reads the first
// planes of a later one's rows and plays beside it in one game.
// Version 1: the module's planes in its order.
// Version 2: two planes more, the pieces each player has laid, seen from the
// player to move: bit 21 * s + k (seat s counted from the player to move,
// kind k in the piece set's order) at cell (21 * s + k) % 42 of plane
// kHandChannel + (21 * s + k) / 42. A small tower would otherwise have to
// work out from the whole board which pieces each player still holds, and
// that decides much of who wins. Needs a side of kHandMinDim or more.
inline constexpr unsigned kEngineLegalChannel = kOccupancyChannels;
inline constexpr unsigned kHandChannel = kOccupancyChannels + 1;
inline constexpr unsigned kHandPlaneBits = 42;
inline constexpr unsigned kHandMinDim = 7;  // 49 cells hold a plane's 42 bits
inline constexpr std::array kEngineEncodings{
    Encoding{1, kOccupancyChannels + 1},
    Encoding{2, kOccupancyChannels + 3},
};
// The encoding the engine plays when a configuration names none.
inline constexpr Encoding kEngineEncoding = kEngineEncodings[0];
inline constexpr unsigned kMaxChannels =
    std::max(kModuleEncoding.channels,
             std::max_element(kEngineEncodings.begin(), kEngineEncodings.end(),
                              [](const Encoding& a, const Encoding& b) { return a.channels < b.channels; })
                 ->channels);

// The engine's encoding of that version, or nullptr for one it does not know.
constexpr const Encoding* engine_encoding(std::uint32_t version) {
  for (const Encoding& e : kEngineEncodings) {
    if (e.version == version) return &e;
  }
  return nullptr;
}

// The smallest side an engine encoding can be played on.
constexpr unsigned encoding_min_dim(std::uint32_t version) { return version >= 2 ? kHandMinDim : kMinDim; }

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

// The batched engine's encoding `version` of `game`, for its player to move,
// in either layout. Precondition: a version of kEngineEncodings, played on a
// side of at least encoding_min_dim(version) (an UnrecoverableError otherwise).
Planes engine_planes(const Game& game, bool channels_last, std::uint32_t version = kEngineEncoding.version);

}  // namespace vantri
