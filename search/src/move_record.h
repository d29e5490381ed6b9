// MoveRecord: what the search of one move leaves for the training record,
// kept whole from the game's search (GameSearch::moves) through its finished
// game (FinishedGame) to the packed rows the batched engine hands to Python.
//
// A per-move column of the batched engine's record is: one member here, the
// line of game_search.cpp that fills it where the move is recorded, its
// entry in kMoveColumns below (from which the Python binding builds the
// column, its struct format taken from the member's type), and its Column in
// python/vantri/records/columns.py (dtype, width, default for older chunks).
// The module's message carries the moves, policies and payoff alone, so a
// column added here never reaches it.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include "game.h"

namespace search {

// One entry of a move's search policy: a root child and its share of the
// root's visits.
struct PolicyEntry {
  std::int32_t tile;
  float share;
};

// The search's value of a move's root for each player, by absolute player
// number (as Values): the mean of the value vectors that this move's
// simulations backed up through the root, network values at leaves and
// payoffs at finished positions alike. Only this move's simulations count:
// the visits a reused subtree brought along from earlier moves do not, nor
// does the root's own evaluation (never backed up). So the mover's entry is
// what the root's value_sum gained during the move over what its
// visit_count gained. NaN for all four where no simulation ran (a forced move, or no
// simulations per move).
using RootValues = std::array<float, vantri::kPlayers>;

struct MoveRecord {
  // The root children in search order and their shares (the record's
  // policy_offsets, policy_tiles and policy_probs).
  std::vector<PolicyEntry> policy;
  // 1 where the move was forced (Config::forced_moves and a single legal
  // tile) and played without search, its policy that tile with share 1.
  std::uint8_t forced = 0;
  // 0 where the search was capped (Config::full_search_share below 1 and the
  // move's coin said so) or the move was of a game's given start: no policy
  // target; 1 for a full search and a forced move.
  std::uint8_t full_search = 1;
  // The root's values of the move's search; NaN where none ran.
  RootValues root_values{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()};
};

// One per-move column of the record: its key in the record's COLUMNS and the
// member that holds it. A member that is an array is a column of that width.
template <auto Member>
struct MoveColumn {
  const char* key;
};

// Every per-move column the batched engine hands out besides the policy, in
// the order of COLUMNS.
inline constexpr std::tuple kMoveColumns{
    MoveColumn<&MoveRecord::forced>{"forced"},
    MoveColumn<&MoveRecord::full_search>{"full_search"},
    MoveColumn<&MoveRecord::root_values>{"root_values"},
};

}  // namespace search
