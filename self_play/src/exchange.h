// The inference exchange as Python objects: the request put on the inference
// queue and the reply read from the pipe.
#pragma once

#include "compat.h"
#include "pyref.h"

#include <cstdint>
#include <variant>
#include <vector>

#include "board.h"
#include "py_error.h"

namespace selfplay {

// The encoded position as nested lists of True/False, in the planes' nesting
// order (channel-first [k][r][c] or channel-last [r][c][k]).
Result<pycommon::PyRef> planes_to_lists(const vantri::Planes& planes);

// reply[index], by the reply's own indexing (a tuple or a list both serve).
Result<pycommon::PyRef> reply_item(PyObject* reply, Py_ssize_t index);

// A sequence of numbers as 32-bit floats. A str is refused although it is a
// sequence; a length the sequence claims reserves at most a board's cells.
Result<std::vector<float>> to_floats(PyObject* seq);

// queue.put(message); the returned object is dropped.
Result<std::monostate> put(PyObject* queue, PyObject* put_name, PyObject* message);

}  // namespace selfplay
