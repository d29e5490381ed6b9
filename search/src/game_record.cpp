/*
 * Turns a game's history and per-move policies into flat columns, passing over the policies twice:
 * once to size the arrays, once to fill them.
 */
#include "game_record.h"

namespace search {

GameRecord record_of(const vantri::Game& game, std::span<const MoveRecord> moves) {
  GameRecord r;
  r.moves.reserve(2 * game.history.size());
  for (const vantri::Move& m : game.history) {
    r.moves.push_back(static_cast<std::int16_t>(m.player));
    r.moves.push_back(static_cast<std::int16_t>(m.tile));
  }
  std::size_t entries = 0;
  for (const MoveRecord& move : moves) entries += move.policy.size();
  r.policy_offsets.reserve(moves.size() + 1);
  r.policy_tiles.reserve(entries);
  r.policy_probs.reserve(entries);
  // Policies of 3 and 2 entries give offsets 0, 3, 5; an empty policy repeats the previous offset.
  r.policy_offsets.push_back(0);
  for (const MoveRecord& move : moves) {
    for (const PolicyEntry& e : move.policy) {
      r.policy_tiles.push_back(static_cast<std::int16_t>(e.tile));
      r.policy_probs.push_back(e.share);
    }
    // Pushed after the move's entries, so it ends this policy and starts the next.
    r.policy_offsets.push_back(static_cast<std::int64_t>(r.policy_tiles.size()));
  }
  r.payoffs = game.get_payoff();
  return r;
}

}  // namespace search
