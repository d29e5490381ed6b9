// Where an extension's C++ code meets the interpreter: no C++ exception may
// cross into it, and functions are registered through one cast.
#pragma once

#include <Python.h>

#include <optional>
#include <type_traits>

namespace pycommon {

// Runs body and stops every C++ exception it throws. The result is body's,
// or, once `raise` has turned the exception into a Python one, null for a
// body that returns a pointer (PyObject*) and nullopt for any other.
//
// raise runs inside the handler, after body's locals are destroyed (so every
// reference and guard the body owned is already released), and may sort the
// exception by rethrowing it (`try { throw; } catch (...)`). It must not
// throw: the call is noexcept, so an escaping exception ends the process
// rather than unwind through the interpreter.
template <typename Body, typename Raise>
auto guarded(Body&& body, Raise&& raise) noexcept {
  using Value = decltype(body());
  using Out = std::conditional_t<std::is_pointer_v<Value>, Value, std::optional<Value>>;
  try {
    return Out(body());
  } catch (...) {
    raise();
  }
  return Out{};
}

// The PyCFunction slot of a PyMethodDef for a function of another signature
// (METH_FASTCALL, METH_KEYWORDS...); the flags tell the interpreter the real
// one. Going through void (*)() marks the cast as deliberate to the
// compiler's cast-function-type warning.
template <auto F>
constexpr PyCFunction as_cfunction() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

}  // namespace pycommon
