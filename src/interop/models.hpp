// Pydantic models built from C++, at module init or at run time, as a class
// statement builds them: fields as a table, validators of ours or of the host,
// model_config. Included by interop.hpp.
//
//     vx::ModelBody body(m, "LevelConfig", "One level of a hierarchy.");
//     body.config("arbitrary_types_allowed", true)
//         .fields({
//             {"name", "str"},
//             vx::field("top_k", "int").gt(0),
//             vx::field("constrain_by", "ConstraintMode | None", nb::none()).description("..."),
//         })
//         .field_validator({"constrain_by"}, vx::Mode::Before, "validate_constrain_by",
//                          {"cls", vx::arg("value").ann("str | None"), vx::returns("ConstraintMode | None")},
//                          validate_constrain_by);
//     vx::define_model(m, body);   // m.LevelConfig
//
// A type given as text is the annotation's source, kept as text in the class's
// __annotations__ (as `from __future__ import annotations` keeps it) and
// resolved by pydantic in the module's globals, so the module must bind every
// name its types use. A type given as an object is used as it is (run-time
// models whose types are computed: vx::literal, vx::union_of, vx::list_of).
#pragma once

#include "interop/classes.hpp"
#include "interop/functions.hpp"
#include "interop/names.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vx {

namespace nb = nanobind;

// One field: `name: type` with, when any is given, `= Field(default, ...)`.
class Field {
public:
    Field(const char* name, const char* type);  // NOLINT: table rows {"name", "type"}
    Field(const char* name, nb::handle type);
    Field(nb::handle name, nb::handle type);  // a name computed at run time (a str)

    // Pydantic's Field keywords. A field with neither a default nor a factory is required.
    Field& value(nb::handle default_value);  // default=
    Field& factory(nb::handle callable);     // default_factory= (called for each instance)
    Field& alias(const char* name);
    Field& description(const char* text);
    Field& discriminator(const char* field);
    Field& min_length(Py_ssize_t n);
    Field& max_length(Py_ssize_t n);
    template <class T>
    Field& gt(T&& bound) {
        return kw("gt", nb::cast(std::forward<T>(bound)));
    }
    template <class T>
    Field& ge(T&& bound) {
        return kw("ge", nb::cast(std::forward<T>(bound)));
    }
    template <class T>
    Field& lt(T&& bound) {
        return kw("lt", nb::cast(std::forward<T>(bound)));
    }
    template <class T>
    Field& le(T&& bound) {
        return kw("le", nb::cast(std::forward<T>(bound)));
    }
    // Any other keyword of pydantic's Field (strict, pattern, json_schema_extra, exclude, ...).
    Field& kw(const char* key, nb::handle value);

    nb::handle name() const { return name_; }
    nb::handle type() const { return type_; }
    // The value the class body binds to the name (a FieldInfo or the bare
    // default), or null for a bare annotation.
    nb::object declaration() const;

private:
    nb::object name_;
    nb::object type_;  // str: source text; anything else: the type itself
    std::vector<std::pair<const char*, nb::object>> keywords_;
};

inline Field field(const char* name, const char* type) { return Field(name, type); }
inline Field field(const char* name, nb::handle type) { return Field(name, type); }
template <class T>
Field field(const char* name, const char* type, T&& default_value) {
    return Field(name, type).value(nb::cast(std::forward<T>(default_value)));
}
template <class T>
Field field(const char* name, nb::handle type, T&& default_value) {
    return Field(name, type).value(nb::cast(std::forward<T>(default_value)));
}

// The modes of pydantic's validators and serializers.
enum class Mode { Before, After, Wrap, Plain };

// A class body for a pydantic model: everything a ClassBody holds (methods,
// properties, class attributes) plus fields, validators, serializers and
// model_config. Validators and serializers of ours are functions of our method
// type; one whose first parameter is "cls" is made a class method, as a def
// under @classmethod.
class ModelBody : public ClassBody {
public:
    ModelBody(nb::module_& m, std::string qualname, const char* doc = nullptr);
    ModelBody(const char* module, std::string qualname, const char* doc = nullptr);

    // The bases, in order; without any, pydantic's BaseModel.
    ModelBody& base(nb::handle cls);
    // model_config = ConfigDict(key=value, ...)
    ModelBody& config(const char* key, nb::handle value);
    template <class T>
    ModelBody& config(const char* key, T&& value) {
        return config(key, nb::handle(nb::cast(std::forward<T>(value))));
    }
    ModelBody& field(const Field& f);
    ModelBody& fields(std::initializer_list<Field> table);

    // @field_validator(*fields, mode=...)
    ModelBody& field_validator(std::vector<std::string> fields, Mode mode, const char* name, std::vector<Param> params,
                               SyncImpl impl, const char* doc = nullptr);
    ModelBody& field_validator(std::vector<std::string> fields, Mode mode, const char* name, nb::handle callable);
    // @model_validator(mode=...)
    ModelBody& model_validator(Mode mode, const char* name, std::vector<Param> params, SyncImpl impl,
                               const char* doc = nullptr);
    ModelBody& model_validator(Mode mode, const char* name, nb::handle callable);
    // @field_serializer(*fields, mode=...)  (Plain or Wrap)
    ModelBody& field_serializer(std::vector<std::string> fields, Mode mode, const char* name, std::vector<Param> params,
                                SyncImpl impl, const char* doc = nullptr);
    ModelBody& field_serializer(std::vector<std::string> fields, Mode mode, const char* name, nb::handle callable);

    // Lets the model's types name what is defined later (the model then needs
    // rebuild_model before use). Without it, a type that names nothing the
    // module binds fails the build, so a typo shows at import.
    ModelBody& forward_refs() {
        forward_refs_ = true;
        return *this;
    }

private:
    friend nb::object make_model(ModelBody& body);
    ModelBody& decorate(Name decorator, nb::tuple args, Mode mode, const char* name, nb::handle fn, bool class_method);
    ModelBody& decorate(Name decorator, nb::tuple args, Mode mode, const char* name, std::vector<Param> params,
                        SyncImpl impl, const char* doc);

    nb::list bases_ = vx::new_list();
    nb::dict config_ = vx::new_dict();
    bool forward_refs_ = false;
};

// The model class (at run time, a new class at each call, as create_model makes
// one); its __module__ and __qualname__ are the body's.
nb::object make_model(ModelBody& body);
// make_model, bound on `m` under the class's name.
nb::object define_model(nb::module_& m, ModelBody& body);

// cls.model_rebuild(force=True), with the module's globals as the only
// namespace (never the locals of whatever host frame is running).
void rebuild_model(nb::handle cls);

// adapter.validate_python(value), for a pydantic TypeAdapter or anything with
// that method. A TypeAdapter as pydantic makes it, whose validator is built,
// has its validator run directly (what its validate_python does with no
// options given), without the interpreted method between.
nb::object validate_python(nb::handle adapter, nb::handle value);

// The built core validator that adapter.validate_python(value) runs with no
// options given, while the method that call reaches is pydantic's own; a null
// object otherwise, as where the host has put another in its place: on the
// class (before or after our first use), on the instance or in a subclass.
// Looked at anew on every call.
nb::object adapter_core_validator(nb::handle adapter);

namespace detail {
// The compiled validator that BaseModel.__init__ runs for `cls(**kwargs)`,
// when running it directly on the keywords gives what the class call gives:
// while the __init__ that call reaches is pydantic's own; a null object
// otherwise, as where the host has put another in its place (on BaseModel or
// the class, before or after our first use, or as the function's code).
// Call uses it for every call of a class by keywords.
nb::object direct_model_validator(nb::handle cls);
}  // namespace detail

// Types computed at run time.
nb::object literal(nb::handle values);                         // Literal[v0, v1, ...] over an iterable
nb::object union_of(std::initializer_list<nb::handle> types);  // t0 | t1 | ...
nb::object union_of(nb::handle types);                         // the same over an iterable
nb::object list_of(nb::handle item);                           // list[item]
nb::object optional(nb::handle type);                          // type | None

}  // namespace vx
