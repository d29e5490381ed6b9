// GameRecord: a finished self-play game in the training record's column
// layout (python/vantri/records/columns.py declares the columns and their
// dtypes): one row per move, the move policies flattened behind offsets.
//
// Both ways a game leaves C++ start here: the module builds its result
// message from it, the batched engine hands its arrays to Python as they
// are. A column a game can fill is one member here, one row of COLUMNS, and
// the line of each extension that hands it out.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "cellset.h"
#include "game.h"
#include "game_search.h"

namespace search {

// Every tile and player fits the record's 16-bit columns.
static_assert(vantri::kMaxCells <= INT16_MAX, "a tile must fit an int16 record column");

struct GameRecord {
  std::vector<std::int16_t> moves;           // (player, tile) per move, 2 entries a move
  std::vector<std::int64_t> policy_offsets;  // move m's policy is entries [m], [m+1]; starts at 0
  std::vector<std::int16_t> policy_tiles;    // the root children of each move, in search order
  std::vector<float> policy_probs;           // their visit shares
  std::vector<std::uint8_t> forced;          // per move: 1 when played without search
  std::vector<std::uint8_t> full_search;     // per move: 0 when its search was capped
  std::vector<float> root_values;            // per move: the root's four values (RootValues), NaN when none
  std::array<float, vantri::kPlayers> payoffs{};

};

// The record of a finished game: its history, its policies (one per move, in
// the same order; they are flattened as given), which moves were forced (one
// flag per move, or none: no move forced), which were full searches (one
// flag per move, or none: every move full), the root values of its searches
// (one entry per move, or none: NaN for every move) and its payoff.
GameRecord record_of(const vantri::Game& game, const std::vector<std::vector<PolicyEntry>>& policies,
                     const std::vector<std::uint8_t>& forced = {}, const std::vector<std::uint8_t>& full_search = {},
                     const std::vector<RootValues>& root_values = {});

}  // namespace search
