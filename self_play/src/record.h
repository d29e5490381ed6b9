// The result messages the drivers post on the result queue.
#pragma once

#include "compat.h"
#include "pyref.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "game.h"
#include "game_search.h"

namespace selfplay {

// (id, (moves, policies, payoff)): moves [(player, tile), ...], one policy
// [(tile, share), ...] per move, the payoff by player. Null with the error
// set when it cannot be built.
pyutil::PyRef training_message(std::int32_t id, const vantri::Game& game,
                               const std::vector<std::vector<search::PolicyEntry>>& policies);

// Posts a driver's result message (null when it could not be built, with the
// error set). A message that cannot be built or posted is a lost game, not a
// success: the failure line is printed (failure_prefix, then the error as
// format_error gives it) and false returned.
bool post_result(PyObject* queue, PyObject* put_name, const pyutil::PyRef& message,
                 std::string_view failure_prefix, bool quote_error);

}  // namespace selfplay
