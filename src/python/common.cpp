/*
 * Converts Python ints and sequences into the C++ integers, floats and vectors that the bindings
 * pass to the engine, and maps ApiError values onto Python exceptions. Scalar ints go through
 * PyLong_AsUnsignedLongLong, and sequences through for_each_item, which takes a list or tuple
 * snapshot and applies a converter to each item. Each failure either sets a Python error and
 * throws nb::python_error, or throws a nanobind or standard exception that nanobind turns into a
 * Python one.
 */
#include "python/common.hpp"

namespace talvek::py {

uint64_t to_u64(const nb::int_& v) {
  // A negative int sets OverflowError here.
  const unsigned long long x = PyLong_AsUnsignedLongLong(v.ptr());
  // A result of -1 is ambiguous, because 2**64 - 1 is a valid value. Only a pending error marks a
  // failure.
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return static_cast<uint64_t>(x);
}

uint8_t to_u8(const nb::int_& v) {
  const uint64_t x = to_u64(v);
  // Values above 255 get the same OverflowError text as Python's own conversions. A negative value
  // has already raised in to_u64.
  if (x > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw nb::python_error();
  }
  return static_cast<uint8_t>(x);
}

std::optional<uint64_t> u64_if_fits(const nb::int_& v) {
  const unsigned long long x = PyLong_AsUnsignedLongLong(v.ptr());
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Only overflow, from a negative value or one of 2**64 or more, becomes nullopt with the error
    // cleared. Any other pending error propagates.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<uint64_t>(x);
}

// Uses str() of the object, so a value too large for any C++ integer can still be quoted in a
// message.
std::string int_text(nb::handle v) { return nb::cast<std::string>(nb::str(v)); }

std::optional<uint64_t> to_u64(const std::optional<nb::int_>& v) {
  if (!v) return std::nullopt;
  return to_u64(*v);
}

std::optional<uint64_t> to_u8(const std::optional<nb::int_>& v) {
  if (!v) return std::nullopt;
  return to_u8(*v);
}

namespace {
template <class F>
void for_each_item(nb::handle seq, const char* name, F f) {
  // str and bytes are sequences, but they are refused explicitly, so "123" is never taken item by
  // item.
  if (PyUnicode_Check(seq.ptr()) || PyBytes_Check(seq.ptr()) || !PySequence_Check(seq.ptr())) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'Sequence'", name,
                 Py_TYPE(seq.ptr())->tp_name);
    throw nb::python_error();
  }
  // PySequence_Fast returns a list or tuple as is, or builds a new list from any other sequence,
  // and steal takes ownership of that reference. The items array holds borrowed pointers that stay
  // valid while `fast` lives.
  nb::object fast = nb::steal(PySequence_Fast(seq.ptr(), "expected a sequence"));
  if (!fast.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) f(items[i]);
}
}  // namespace

std::vector<uint64_t> seq_u64(nb::handle seq, const char* name) {
  std::vector<uint64_t> out;
  for_each_item(seq, name, [&](PyObject* o) {
    // bool passes PyLong_Check, so True is read as 1.
    if (!PyLong_Check(o)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be interpreted as an integer", name,
                   Py_TYPE(o)->tp_name);
      throw nb::python_error();
    }
    out.push_back(to_u64(nb::borrow<nb::int_>(o)));
  });
  return out;
}

std::vector<int64_t> seq_ids(nb::handle seq, const char* name) {
  std::vector<int64_t> out;
  for_each_item(seq, name, [&](PyObject* o) {
    if (!PyLong_Check(o)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be interpreted as an integer", name,
                   Py_TYPE(o)->tp_name);
      throw nb::python_error();
    }
    int overflow = 0;
    // Overflow is reported through the flag, not as an error. So a value beyond int64 reaches the
    // ValueError below, while a real error propagates.
    const long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0)
      throw nb::value_error(
          fmt::format("expert id {} (slot {}) is not an expert id", int_text(nb::handle(o)), out.size()).c_str());
    out.push_back(static_cast<int64_t>(x));
  });
  return out;
}

std::vector<float> seq_f32(nb::handle seq, const char* name) {
  std::vector<float> out;
  for_each_item(seq, name, [&](PyObject* o) {
    // Any object that PyFloat_AsDouble can convert is accepted, including ints. -1.0 is a valid
    // value, so the pending error decides.
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
      // Whatever error the conversion raised is dropped and replaced by this TypeError.
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'float'", name,
                   Py_TYPE(o)->tp_name);
      throw nb::python_error();
    }
    out.push_back(static_cast<float>(d));
  });
  return out;
}

void raise(const ApiError& e) {
  switch (e.kind) {
    case ApiError::Kind::Value: throw nb::value_error(e.msg.c_str());
    case ApiError::Kind::Type: throw nb::type_error(e.msg.c_str());
    case ApiError::Kind::Internal: throw InternalError(e.msg);
    case ApiError::Kind::Runtime: break;
  }
  // Runtime kinds, and any value outside the listed kinds, end here; nanobind turns
  // std::runtime_error into RuntimeError.
  throw std::runtime_error(e.msg);
}

}  // namespace talvek::py
