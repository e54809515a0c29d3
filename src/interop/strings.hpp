// Strings read and built in place (code points, substrings, blank text,
// replacement and masking, UTF-8), and the bytes of a buffer.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vx {

namespace nb = nanobind;

// text[begin:begin + n] of an exact str, in code points (in range).
nb::str substring(nb::handle text, std::size_t begin, std::size_t n);
// text.find(sub, start, end) of a str: the first index at which `sub` lies
// wholly within [start, end), or -1.
Py_ssize_t find(nb::handle text, nb::handle sub, Py_ssize_t start, Py_ssize_t end);
// A new, not yet filled str of `size` code points, none above `maxchar`; its
// data is written in place before it is shared.
nb::str new_str(std::size_t size, Py_UCS4 maxchar);
// The code points of a str (a subclass too), appended to `out`, one each.
void append_code_points(nb::handle text, std::u32string& out);
// A new str of the code points, stored in the narrowest width that holds them.
nb::str str_from_code_points(std::u32string_view text);
// A new str of code units of one width (Py_UCS1, Py_UCS2 or Py_UCS4), a code
// point each, as PyUnicode_DATA of a str of that kind holds them.
template <class C>
nb::str str_from_units(const C* data, std::size_t n);
// Whether a str holds a code point besides white space, the code points
// str.strip() trims (Py_UNICODE_ISSPACE), read in place.
bool has_non_space(nb::handle str);
// not value.strip(): an exact str is read in place, anything else (a str
// subclass included) asked through its own strip().
bool strips_to_nothing(nb::handle value);
// text.replace(old, new): str's own replacement for a str, else the object's
// own `replace` method; the host's errors either way.
nb::object replace(nb::handle text, nb::handle old, nb::handle new_text);
// text with each occurrence of `secret` replaced by `mask`, when the secret is
// a str holding something besides whitespace (a blank one would mask every
// gap) and text holds it; otherwise text itself.
nb::object masked(nb::handle text, nb::handle secret, nb::handle mask);
// The UTF-8 text of a str, as C++ keeps a name; the host's UnicodeEncodeError
// for text that has none (a lone surrogate).
std::string utf8(nb::handle text);

// The bytes of an object that exposes a buffer, held while this lives.
class Buffer {
public:
    explicit Buffer(nb::handle obj);
    ~Buffer() { PyBuffer_Release(&view_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    std::string_view bytes() const {
        return {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_;
};

}  // namespace vx
