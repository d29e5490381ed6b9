#include "game_record.h"

#include <cmath>

namespace search {

GameRecord record_of(const vantri::Game& game, const std::vector<std::vector<PolicyEntry>>& policies,
                     const std::vector<std::uint8_t>& forced, const std::vector<std::uint8_t>& full_search,
                     const std::vector<RootValues>& root_values) {
  GameRecord r;
  r.moves.reserve(2 * game.history.size());
  for (const vantri::Move& m : game.history) {
    r.moves.push_back(static_cast<std::int16_t>(m.player));
    r.moves.push_back(static_cast<std::int16_t>(m.tile));
  }
  std::size_t entries = 0;
  for (const auto& policy : policies) entries += policy.size();
  r.policy_offsets.reserve(policies.size() + 1);
  r.policy_tiles.reserve(entries);
  r.policy_probs.reserve(entries);
  r.policy_offsets.push_back(0);
  for (const auto& policy : policies) {
    for (const PolicyEntry& e : policy) {
      r.policy_tiles.push_back(static_cast<std::int16_t>(e.tile));
      r.policy_probs.push_back(e.share);
    }
    r.policy_offsets.push_back(static_cast<std::int64_t>(r.policy_tiles.size()));
  }
  r.forced = forced;
  r.forced.resize(game.history.size(), 0);
  r.full_search = full_search;
  r.full_search.resize(game.history.size(), 1);
  r.root_values.reserve(vantri::kPlayers * game.history.size());
  for (const RootValues& v : root_values) r.root_values.insert(r.root_values.end(), v.begin(), v.end());
  r.root_values.resize(vantri::kPlayers * game.history.size(), std::nanf(""));
  r.payoffs = game.get_payoff();
  return r;
}

}  // namespace search
