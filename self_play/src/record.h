// The training game's result message, as the module posts it: (id, record)
// with the record tuple of pycommon/record_tuple.h.
#pragma once

#include "compat.h"
#include "pyref.h"

#include <cstdint>
#include <span>

#include "game.h"
#include "move_record.h"

namespace selfplay {

// (id, (moves, policies, payoff)): moves [(player, tile), ...], one policy
// [(tile, share), ...] per move (the policies of its move records), the
// payoff by player. Null with the error set when it cannot be built.
pycommon::PyRef training_message(std::int32_t id, const vantri::Game& game,
                                 std::span<const search::MoveRecord> moves);

}  // namespace selfplay
