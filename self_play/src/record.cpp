/*
 * Turns a game and its move records into one Python record, then pairs it with the id.
 */
#include "record.h"

#include "game_record.h"
#include "pybuild.h"
#include "record_tuple.h"

namespace selfplay {

pycommon::PyRef training_message(std::int32_t id, const vantri::Game& game,
                                 std::span<const search::MoveRecord> moves) {
  pycommon::PyRef record = pycommon::record_tuple(search::record_of(game, moves));
  // Returning before the id's integer is created leaves no loose reference to drop.
  if (!record) return pycommon::PyRef();
  return pycommon::tuple_of({PyLong_FromLong(id), record.release()});
}

}  // namespace selfplay
