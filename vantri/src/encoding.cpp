#include "encoding.h"

#include <string>

#include "error.h"
#include "game.h"

namespace vantri {

// The hand planes hold every seat's kinds, two seats to a plane.
static_assert(kPlayers * kPieceKinds == 2 * kHandPlaneBits);

Planes engine_planes(const Game& game, bool channels_last, std::uint32_t version) {
  const Encoding* encoding = engine_encoding(version);
  const unsigned d = game.board.dim;
  if (encoding == nullptr) fail("unknown input encoding " + std::to_string(version));
  if (d < encoding_min_dim(version)) {
    fail("input encoding " + std::to_string(version) + " needs a side of at least " +
         std::to_string(encoding_min_dim(version)));
  }
  // The occupancy planes as the board encodes them, then the legal tiles of
  // the player to move: the module's planes, filled here on their own so
  // that the engine's encoding can grow while the module's stays as it is.
  Planes planes;
  planes.dim = d;
  planes.channels = encoding->channels;
  planes.channels_last = channels_last;
  encode_occupancy(game.player, [&](unsigned i) { return game.board.occupant(i); }, planes);
  game.tile_moves.keys().for_each(
      [&](unsigned t) { planes.data[planes.index(kEngineLegalChannel, t / d, t % d)] = 1; });
  if (version >= 2) {
    // A hand holds the kinds not yet laid; a piece leaves it when its last
    // tile is laid, so a piece under way still counts as held.
    for (unsigned s = 0; s < kPlayers; ++s) {
      const Hand& hand = game.board.pieces[(game.player + s) % kPlayers];
      std::array<bool, kPieceKinds> held{};
      for (unsigned i = 0; i < hand.size(); ++i) held[hand[i]] = true;
      for (unsigned k = 0; k < kPieceKinds; ++k) {
        if (held[k]) continue;
        const unsigned bit = s * kPieceKinds + k;
        const unsigned cell = bit % kHandPlaneBits;
        planes.data[planes.index(kHandChannel + bit / kHandPlaneBits, cell / d, cell % d)] = 1;
      }
    }
  }
  return planes;
}

}  // namespace vantri
