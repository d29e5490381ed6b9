// A finished game's record as the module's Python tuple, (moves, policies,
// payoff): moves [(player, tile), ...], one policy [(tile, share), ...] per
// move, the payoff by player. The module posts it in its result message; the
// batched engine hands out the same tuple where a caller asks for that form
// (its arrays are the other form of the same GameRecord).
#pragma once

#include <Python.h>

#include "game_record.h"
#include "pyref.h"

namespace pycommon {

// Null with the error set when it cannot be built.
PyRef record_tuple(const search::GameRecord& record);

}  // namespace pycommon
