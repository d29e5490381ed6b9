#include "exchange.h"

#include <algorithm>
#include <cstdint>

#include "evaluation.h"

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

// The flat planes are in the nesting order already, so the lists are filled
// by one walk over the bytes.
//
// This runs once per simulation and its 2000 element stores are most of the
// module's own cost, so the references to True and False are taken in two
// bulk updates instead of one Py_INCREF per element (on 3.12+ both are
// immortal and the update does nothing, as each Py_INCREF would).
Result<PyRef> planes_to_lists(const vantri::Planes& planes) {
  const Py_ssize_t d = planes.dim;
  const Py_ssize_t ch = planes.channels;
  const Py_ssize_t outer_len = planes.channels_last ? d : ch;
  const Py_ssize_t inner_len = planes.channels_last ? ch : d;
  const std::uint8_t* src = planes.data.data();
  PyObject* const bools[2] = {Py_False, Py_True};
  const auto false_addr = reinterpret_cast<std::uintptr_t>(Py_False);
  const auto true_minus_false = reinterpret_cast<std::uintptr_t>(Py_True) - false_addr;
  Py_ssize_t stored[2] = {0, 0};
  PyRef outer(PyList_New(outer_len));
  Result<PyRef> result = outer ? Result<PyRef>(PyRef()) : Result<PyRef>(fetch_game_error());
  for (Py_ssize_t i = 0; outer && i < outer_len; ++i) {
    PyObject* rows = PyList_New(d);
    if (rows == nullptr) {
      result = fetch_game_error();
      break;
    }
    PyList_SET_ITEM(outer.get(), i, rows);  // steals; outer frees it on any exit
    for (Py_ssize_t j = 0; j < d; ++j) {
      PyObject* leaf = PyList_New(inner_len);
      if (leaf == nullptr) {
        result = fetch_game_error();
        i = outer_len;
        break;
      }
      PyList_SET_ITEM(rows, j, leaf);
      // Branch-free select between the two objects, so that the loop
      // vectorises: element = False + flag * (True - False).
      PyObject** items = reinterpret_cast<PyListObject*>(leaf)->ob_item;
      std::uintptr_t trues = 0;
      for (Py_ssize_t k = 0; k < inner_len; ++k) {
        const std::uintptr_t flag = src[k] != 0 ? 1u : 0u;
        items[k] = reinterpret_cast<PyObject*>(false_addr + flag * true_minus_false);
        trues += flag;
      }
      src += inner_len;
      stored[1] += static_cast<Py_ssize_t>(trues);
      stored[0] += inner_len - static_cast<Py_ssize_t>(trues);
    }
  }
  // Every element stored so far owns its reference, also when a later list
  // failed: the partly built lists are released below with them.
  for (int b = 0; b < 2; ++b) {
    if (stored[b] != 0) Py_SET_REFCNT(bools[b], Py_REFCNT(bools[b]) + stored[b]);
  }
  if (!result.ok()) return result;
  return outer;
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
