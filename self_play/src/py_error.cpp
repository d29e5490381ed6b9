/*
 * Moves a Python exception out of the interpreter's error indicator into an owned object that C++
 * can return, throw or put back. Fetching empties the indicator, and restoring fills it again and
 * leaves the object without its exception. The text helpers clear whatever errors they cause, so
 * describing an exception leaves none pending; they would also wipe an earlier pending error, so
 * fetch first.
 */
#include "py_error.h"

#include <string_view>

namespace selfplay {
namespace {

using pycommon::PyRef;

// The UTF-8 text of a str object; false (error cleared) when it has none.
bool utf8_of(PyObject* str, std::string& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

// str() or repr() of obj; false (error cleared) when it cannot be produced.
bool text_of(PyObject* obj, bool use_repr, std::string& out) {
  PyRef s(use_repr ? PyObject_Repr(obj) : PyObject_Str(obj));
  if (!s) {
    PyErr_Clear();
    return false;
  }
  return utf8_of(s.get(), out);
}

std::string type_name(PyObject* exc) {
  PyRef name(PyType_GetName(Py_TYPE(exc)));
  std::string out;
  if (!name || !utf8_of(name.get(), out)) {
    PyErr_Clear();
    out = Py_TYPE(exc)->tp_name;
  }
  return out;
}

// The traceback's frames as "File ..., line N, in f: source" entries joined
// by " | ", so that the description stays on one line.
std::string traceback_line(PyObject* tb) {
  PyRef module(PyImport_ImportModule("traceback"));
  if (!module) {
    PyErr_Clear();
    return "<traceback could not be formatted>";
  }
  PyRef lines(PyObject_CallMethod(module.get(), "format_tb", "O", tb));
  // A null separator joins with a space, which the stripping of leading spaces below removes.
  PyRef joined = lines ? PyRef(PyUnicode_Join(nullptr, lines.get())) : PyRef();
  std::string text;
  if (!joined || !utf8_of(joined.get(), text)) {
    PyErr_Clear();
    return "<traceback could not be formatted>";
  }
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (!line.empty()) {
      if (!out.empty()) out += line.starts_with("File ") ? " | " : ": ";
      out += line;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

PyError PyError::fetch() {
  PyRef exc(PyErr_GetRaisedException());
  // With no error set, a SystemError stands in, so the result still holds an exception.
  if (!exc) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    exc = PyRef(PyErr_GetRaisedException());
  }
  return PyError(std::move(exc));
}

std::string PyError::text() const {
  std::string value;
  if (!text_of(exc_.get(), false, value)) value = "<exception str() failed>";
  return type_name(exc_.get()) + ": " + value;
}

std::string PyError::describe() const {
  std::string value;
  if (!text_of(exc_.get(), true, value)) value = "<exception repr() failed>";
  std::string out = "type " + type_name(exc_.get()) + ", value " + value + ", traceback ";
  PyRef tb(PyException_GetTraceback(exc_.get()));
  if (!tb || tb.get() == Py_None) {
    out += "none";
  } else {
    out += traceback_line(tb.get());
  }
  return out;
}

std::string PyError::cause_text() const {
  PyRef cause(PyException_GetCause(exc_.get()));  // new reference, or null
  if (!cause) return {};
  return PyError(std::move(cause)).text();
}

bool PyError::is_interrupt() const {
  // KeyboardInterrupt and SystemExit derive from BaseException but not Exception, so they count as
  // interrupts, as does this module's own UnrecoverableError.
  return !PyErr_GivenExceptionMatches(exc_.get(), PyExc_Exception);
}

// The indicator takes over the released reference, so the object must not be used afterwards.
void PyError::restore() && { PyErr_SetRaisedException(exc_.release()); }

PyError fetch_game_error() {
  PyError e = PyError::fetch();
  // Ordinary exceptions go back as values the caller can handle; an interrupt is thrown instead,
  // so it unwinds past that handling to the module boundary, which restores it.
  if (e.is_interrupt()) throw PythonInterrupt(std::move(e));
  return e;
}

}  // namespace selfplay
