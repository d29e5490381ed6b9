#include "exchange.h"

#include <algorithm>
#include <cstdint>

#include "evaluation.h"
#include "pybuild.h"

namespace selfplay {

using pycommon::PyRef;

namespace {

// Python's float conversion of x, narrowed; false with the error set.
bool number_to_float(PyObject* x, float& out) {
  if (PyFloat_CheckExact(x)) {
    out = search::to_float32(PyFloat_AS_DOUBLE(x));
    return true;
  }
  const double d = PyFloat_AsDouble(x);
  if (d == -1.0 && PyErr_Occurred()) return false;
  out = search::to_float32(d);
  return true;
}

}  // namespace

Result<PyRef> planes_to_lists(const vantri::Planes& planes) {
  const Py_ssize_t d = planes.dim;
  const Py_ssize_t ch = planes.channels;
  // The flat planes are in the nesting order already.
  PyRef lists = pycommon::nested_bool_lists(
      planes.data.data(), planes.channels_last ? std::array<Py_ssize_t, 3>{d, d, ch} : std::array<Py_ssize_t, 3>{ch, d, d});
  if (!lists) return fetch_game_error();
  return lists;
}

// reply[index], by the reply's own indexing (a tuple or a list both serve).
Result<PyRef> reply_item(PyObject* reply, Py_ssize_t index) {
  if (PyTuple_CheckExact(reply) && index < PyTuple_GET_SIZE(reply)) {
    return PyRef::borrow(PyTuple_GET_ITEM(reply, index));
  }
  PyRef key(PyLong_FromSsize_t(index));
  if (!key) return fetch_game_error();
  PyRef item(PyObject_GetItem(reply, key.get()));
  if (!item) return fetch_game_error();
  return item;
}

// A sequence of numbers as 32-bit floats. A str is refused although it is a
// sequence.
Result<std::vector<float>> to_floats(PyObject* seq) {
  std::vector<float> out;
  if (PyUnicode_Check(seq)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be read as a sequence of numbers");
    return fetch_game_error();
  }
  if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
    // Index afresh each time: an element's __float__ may change a list.
    const bool is_list = PyList_CheckExact(seq);
    out.reserve(static_cast<std::size_t>(Py_SIZE(seq)));
    for (Py_ssize_t i = 0; i < Py_SIZE(seq); ++i) {
      PyObject* item = is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
      if (PyFloat_CheckExact(item)) {
        // No Python code runs here, so the borrowed item needs no reference.
        out.push_back(search::to_float32(PyFloat_AS_DOUBLE(item)));
        continue;
      }
      PyRef x = PyRef::borrow(item);
      float f = 0.0f;
      if (!number_to_float(x.get(), f)) return fetch_game_error();
      out.push_back(f);
    }
    return out;
  }
  if (!PySequence_Check(seq)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to a sequence",
                 Py_TYPE(seq)->tp_name);
    return fetch_game_error();
  }
  const Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return fetch_game_error();
  // A length is only the object's word: reserve no more than a board can
  // need, and let reading stop at the first index that fails.
  out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, vantri::kMaxCells)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef x(PySequence_GetItem(seq, i));
    float f = 0.0f;
    if (!x || !number_to_float(x.get(), f)) return fetch_game_error();
    out.push_back(f);
  }
  return out;
}

// queue.put(message); the returned object is dropped.
Result<std::monostate> put(PyObject* queue, PyObject* put_name, PyObject* message) {
  PyRef r(PyObject_CallMethodOneArg(queue, put_name, message));
  if (!r) return fetch_game_error();
  return std::monostate{};
}

}  // namespace selfplay
