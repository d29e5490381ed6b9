// GameRecord: the columns of a finished self-play game that every producer
// has, in the training record's layout (python/vantri/records/columns.py
// declares the columns and their dtypes): one row per move, the move
// policies flattened behind offsets, and the payoff.
//
// Both ways a game leaves C++ start here: the module builds its result
// message from it, the batched engine hands its arrays to Python as they
// are, with the per-move columns of its MoveRecords (move_record.h) beside
// them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "cellset.h"
#include "game.h"
#include "move_record.h"

namespace search {

// Every tile and player fits the record's 16-bit columns.
static_assert(vantri::kMaxCells <= INT16_MAX, "a tile must fit an int16 record column");

struct GameRecord {
  std::vector<std::int16_t> moves;           // (player, tile) per move, 2 entries a move
  std::vector<std::int64_t> policy_offsets;  // move m's policy is entries [m], [m+1]; starts at 0
  std::vector<std::int16_t> policy_tiles;    // the root children of each move, in search order
  std::vector<float> policy_probs;           // their visit shares
  std::array<float, vantri::kPlayers> payoffs{};
};

// The record of a finished game: its history, the policies of its move
// records (one per move, in the same order; flattened as given) and its
// payoff.
GameRecord record_of(const vantri::Game& game, std::span<const MoveRecord> moves);

}  // namespace search
