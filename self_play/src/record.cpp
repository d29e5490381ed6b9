#include "record.h"

#include <string>

#include "pybuild.h"

namespace selfplay {

using pycommon::PyRef;
using pycommon::py_float;
using pycommon::tuple_of;

PyRef training_message(std::int32_t id, const vantri::Game& game,
                       const std::vector<std::vector<search::PolicyEntry>>& policies) {
  PyRef moves(PyList_New(static_cast<Py_ssize_t>(game.history.size())));
  if (!moves) return PyRef();
  for (std::size_t i = 0; i < game.history.size(); ++i) {
    const vantri::Move& m = game.history[i];
    PyRef pair = tuple_of({PyLong_FromUnsignedLong(m.player), PyLong_FromUnsignedLong(m.tile)});
    if (!pair) return PyRef();
    PyList_SET_ITEM(moves.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  PyRef pols(PyList_New(static_cast<Py_ssize_t>(policies.size())));
  if (!pols) return PyRef();
  for (std::size_t i = 0; i < policies.size(); ++i) {
    PyRef inner(PyList_New(static_cast<Py_ssize_t>(policies[i].size())));
    if (!inner) return PyRef();
    for (std::size_t j = 0; j < policies[i].size(); ++j) {
      PyRef pair = tuple_of({PyLong_FromLong(policies[i][j].tile), py_float(policies[i][j].share).release()});
      if (!pair) return PyRef();
      PyList_SET_ITEM(inner.get(), static_cast<Py_ssize_t>(j), pair.release());
    }
    PyList_SET_ITEM(pols.get(), static_cast<Py_ssize_t>(i), inner.release());
  }
  const auto payoff = game.get_payoff();
  PyRef pay(PyList_New(static_cast<Py_ssize_t>(payoff.size())));
  if (!pay) return PyRef();
  for (std::size_t p = 0; p < payoff.size(); ++p) {
    PyRef f = py_float(payoff[p]);
    if (!f) return PyRef();
    PyList_SET_ITEM(pay.get(), static_cast<Py_ssize_t>(p), f.release());
  }
  PyRef record = tuple_of({moves.release(), pols.release(), pay.release()});
  if (!record) return PyRef();
  return tuple_of({PyLong_FromLong(id), record.release()});
}

}  // namespace selfplay
