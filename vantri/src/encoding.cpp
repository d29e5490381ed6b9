#include "encoding.h"

#include "game.h"

namespace vantri {

Planes engine_planes(const Game& game, bool channels_last) {
  // The occupancy planes as the board encodes them, then the legal tiles of
  // the player to move: the module's planes, filled here on their own so
  // that the engine's encoding can grow while the module's stays as it is.
  Planes planes;
  const unsigned d = game.board.dim;
  planes.dim = d;
  planes.channels = kEngineEncoding.channels;
  planes.channels_last = channels_last;
  encode_occupancy(game.player, [&](unsigned i) { return game.board.occupant(i); }, planes);
  game.tile_moves.keys().for_each(
      [&](unsigned t) { planes.data[planes.index(kEngineLegalChannel, t / d, t % d)] = 1; });
  return planes;
}

}  // namespace vantri
