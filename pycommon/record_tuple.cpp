/*
 * Copies a game record's flat arrays into nested Python lists, one after another, and joins them
 * in a tuple; a failed step returns null and PyRef frees what was built.
 */
#include "record_tuple.h"

#include "pybuild.h"

namespace pycommon {

PyRef record_tuple(const search::GameRecord& r) {
  // Player and tile alternate in one array, so six entries make three pairs.
  const std::size_t nmoves = r.moves.size() / 2;
  PyRef moves(PyList_New(static_cast<Py_ssize_t>(nmoves)));
  if (!moves) return PyRef();
  for (std::size_t i = 0; i < nmoves; ++i) {
    PyRef pair = tuple_of({PyLong_FromLong(r.moves[2 * i]), PyLong_FromLong(r.moves[2 * i + 1])});
    if (!pair) return PyRef();
    // Steals the pair; slots still null after an early return are fine for list deallocation.
    PyList_SET_ITEM(moves.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  // Needs at least one offset: {0, 2, 5} means two policies, the second holding entries 2 to 4.
  const std::size_t npolicies = r.policy_offsets.size() - 1;
  PyRef pols(PyList_New(static_cast<Py_ssize_t>(npolicies)));
  if (!pols) return PyRef();
  for (std::size_t i = 0; i < npolicies; ++i) {
    const auto begin = static_cast<std::size_t>(r.policy_offsets[i]);
    const auto end = static_cast<std::size_t>(r.policy_offsets[i + 1]);
    PyRef inner(PyList_New(static_cast<Py_ssize_t>(end - begin)));
    if (!inner) return PyRef();
    for (std::size_t j = begin; j < end; ++j) {
      PyRef pair = tuple_of({PyLong_FromLong(r.policy_tiles[j]), py_float(r.policy_probs[j]).release()});
      if (!pair) return PyRef();
      PyList_SET_ITEM(inner.get(), static_cast<Py_ssize_t>(j - begin), pair.release());
    }
    PyList_SET_ITEM(pols.get(), static_cast<Py_ssize_t>(i), inner.release());
  }
  PyRef pay(PyList_New(static_cast<Py_ssize_t>(r.payoffs.size())));
  if (!pay) return PyRef();
  for (std::size_t p = 0; p < r.payoffs.size(); ++p) {
    PyRef f = py_float(r.payoffs[p]);
    if (!f) return PyRef();
    PyList_SET_ITEM(pay.get(), static_cast<Py_ssize_t>(p), f.release());
  }
  // tuple_of takes over all three references, even when it fails.
  return tuple_of({moves.release(), pols.release(), pay.release()});
}

}  // namespace pycommon
