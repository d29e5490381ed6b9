// Python exceptions as C++ values.
//
// A failed Python call made during a game (put, recv, reading the reply) is
// not a C++ exception: its Python exception is fetched into a PyError and
// travels up as the error half of a Result until a game driver reports it.
// Only interrupts (exceptions outside Exception, such as KeyboardInterrupt)
// are thrown, as PythonInterrupt, so that they reach the module boundary
// through every layer unchanged and everything in between is released on the
// way.
#pragma once

#include "compat.h"
#include "pyref.h"

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace selfplay {

// One owned Python exception instance.
class PyError {
 public:
  // Takes the exception out of the error indicator. A failed call that set
  // none yields a SystemError, as the interpreter itself would report.
  static PyError fetch();

  // "TypeName: str(exception)", or "<exception str() failed>" in place of the
  // string form when that cannot be produced.
  std::string text() const;
  // One line naming the type, the value's repr and the formatted traceback.
  std::string describe() const;
  // The text() of the exception's __cause__; empty when it has none.
  std::string cause_text() const;
  // True for a BaseException that is not an Exception.
  bool is_interrupt() const;

  PyObject* get() const noexcept { return exc_.get(); }
  // Hands the exception back to the interpreter as the current one.
  void restore() &&;

 private:
  explicit PyError(pycommon::PyRef exc) noexcept : exc_(std::move(exc)) {}
  pycommon::PyRef exc_;
};

// An interrupt raised inside a Python call. Thrown (C++ exceptions must be
// copyable, hence the shared holder) and caught only at the module boundary.
class PythonInterrupt {
 public:
  explicit PythonInterrupt(PyError e) : exc_(std::make_shared<PyError>(std::move(e))) {}
  void restore() const { std::move(*exc_).restore(); }

 private:
  std::shared_ptr<PyError> exc_;
};

// The error of the Python call that just failed, for a game to handle; an
// interrupt is thrown as PythonInterrupt instead of being returned.
PyError fetch_game_error();

// A value or an error.
template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  E& error() { return std::get<1>(v_); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <typename T>
using Result = Expected<T, PyError>;

}  // namespace selfplay
