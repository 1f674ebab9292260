#pragma once
// Strict JSON reading and exact JSON writing.
//
// Reader: a pull parser over one document with the error texts and positions of the
// wire format our clients know ("missing field `uid` at line 1 column 42", "trailing
// characters at line 1 column 12", ...). Nesting deeper than 127 containers fails with
// "recursion limit exceeded".
//
// Writer: compact JSON, members in declaration order, strings escaped with exactly
// \" \\ \b \t \n \f \r and \u00xx for the other control characters; floats in the
// shortest round-trip form ("1.0", "0.1", "1e20").
//
// Records declare their members once:
//
//   struct Foo { std::string name; std::optional<uint32_t> n; };
//   template <> struct hv::json::Record<Foo> {
//       static constexpr std::string_view name = "Foo";   // "expected struct Foo"
//       static constexpr auto fields = std::make_tuple(
//           hv::json::field("name", &Foo::name),
//           hv::json::field("n", &Foo::n, hv::json::SkipIfNone));
//   };
//
// and get `hv::json::to_string(foo)`, `hv::json::write(w, foo)`, `hv::json::to_value(foo)`
// and `hv::json::from_json<Foo>(text)`. Reading follows these rules: members in any order,
// unknown members skipped (unless `deny_unknown` is declared true), a repeated member fails
// ("duplicate field `n`"), a missing non-optional member fails ("missing field `name`",
// the first missing one in declaration order), std::optional members may be missing or null.
// A record may also be given as an array of its member values in declaration order.
//
// Enumerations of unit variants declare their names:
//   template <> struct hv::json::Enum<Color> {
//       static constexpr std::array<std::string_view, 2> names = {"red", "green"};
//   };
// (values are the enumerators 0..N-1 in that order).
//
// Any other type can take part by specialising `hv::json::Codec<T>` with
//   static void write(Writer&, const T&);
//   static bool read(Reader&, T&);          // false with r.error() set on failure
#include <array>
#include <bitset>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/time.hpp"

namespace hv::json {

using Value = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------
// Errors

struct ReadError {
    std::string message;
    size_t line = 0;  // 0: no position
    size_t column = 0;

    // "message at line L column C", or the bare message without a position.
    std::string to_string() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// ---------------------------------------------------------------------------------------
// Writer

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}
    // `widen_f32`: f32() writes the value widened to double precision, as a generic JSON value
    // holds it (to_value() writes so).
    Writer(std::string& out, bool widen_f32) : out_(out), widen_f32_(widen_f32) {}

    // Values. Inside an object each value follows key(); inside an array, element().
    void null() {
        out_ += "null";
        first_ = false;
    }
    void boolean(bool b) {
        out_ += b ? "true" : "false";
        first_ = false;
    }
    void u64(uint64_t v);
    void i64(int64_t v);
    void f64(double v);  // NaN and infinities are written as null
    // The shortest form of the 32-bit value ("0.3", "0.90000004"), or its widened double with
    // `widen_f32` ("0.30000001192092896").
    void f32(float v);
    void string(std::string_view s);
    void raw(std::string_view json) {  // an already-serialised value
        out_ += json;
        first_ = false;
    }
    void timestamp(time::Timestamp t) {
        out_.push_back('"');
        time::append_z(out_, t);
        out_.push_back('"');
        first_ = false;
    }
    void value(const Value& v);  // a DOM value, written with the same rules

    void begin_object() {
        out_.push_back('{');
        first_ = true;
    }
    void end_object() {
        out_.push_back('}');
        first_ = false;
    }
    void begin_array() {
        out_.push_back('[');
        first_ = true;
    }
    void end_array() {
        out_.push_back(']');
        first_ = false;
    }
    // Writes `"name":`, with a comma before it when needed.
    void key(std::string_view name);
    // Call before each array element.
    void element() {
        if (!first_) out_.push_back(',');
    }

    std::string& out() { return out_; }

private:
    std::string& out_;
    bool first_ = true;
    bool widen_f32_ = false;
};

// Escapes `s` into `out` with the rules above (no surrounding quotes).
void escape_into(std::string& out, std::string_view s);
// The shortest round-trip form of a finite double, as the writer produces it.
std::string format_f64(double v);
// The same for a 32-bit float, with the digits of the 32-bit value ("0.3", "1.0").
std::string format_f32(float v);

// ---------------------------------------------------------------------------------------
// Content: a parsed document that keeps every member in order, duplicates included.

struct Content {
    enum class Kind { Null, Bool, U64, I64, F64, String, Seq, Map };
    // Declared here, defined in json.cpp: clang with libstdc++ cannot define it implicitly
    // while std::pair<std::string, Content> below is still incomplete.
    Content();
    Kind kind = Kind::Null;
    bool b = false;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
    std::string s;
    std::vector<Content> seq;
    std::vector<std::pair<std::string, Content>> map;

    // "unit value", "boolean `true`", "integer `5`", "floating point `1.5`",
    // "string \"x\"", "sequence", "map".
    std::string unexpected() const;
    Value to_value() const;
};

// ---------------------------------------------------------------------------------------
// Reader

class Reader {
public:
    explicit Reader(std::string_view input);

    // -- state
    bool failed() const { return failed_; }
    const ReadError& error() const { return error_; }
    ReadError take_error() { return std::move(error_); }
    size_t index() const { return i_; }
    std::string_view input() const { return in_; }

    // -- failing. Positions: `at` = after what was consumed; `peek` = including the next byte.
    bool fail_at(std::string message);
    bool fail_peek(std::string message);
    bool fail_nopos(std::string message);
    // "invalid type: {found}, expected {exp}" for the value at the cursor (scalars are consumed).
    bool fail_invalid_type(std::string_view expected);
    // "invalid value: integer `n`, expected {exp}"
    bool fail_invalid_int(int64_t n, std::string_view expected);
    bool fail_invalid_uint(uint64_t n, std::string_view expected);
    // "unknown variant `x`, expected ..." with the list rendered as one of: "`a`", "`a` or `b`",
    // "one of `a`, `b`, `c`"; position after the consumed string.
    bool fail_unknown_variant(std::string_view got, const std::string_view* names, size_t n);

    // -- whitespace and peeking: skips whitespace, answers the next byte or -1 at the end.
    int peek();
    // After the document: only whitespace may follow ("trailing characters").
    bool finish();

    // -- scalars (type errors name `expected`)
    bool read_string(std::string& out, std::string_view expected = "a string");
    bool read_bool(bool& out, std::string_view expected = "a boolean");
    // Integers up to `max`; negative, fractional or larger values fail as the wire format says.
    bool read_uint(uint64_t& out, uint64_t max, std::string_view expected);
    bool read_int(int64_t& out, int64_t min, int64_t max, std::string_view expected);
    bool read_f64(double& out, std::string_view expected = "f64");
    // null: consumes it and answers true through `is_null`.
    bool read_null_if_present(bool& is_null);

    // -- containers
    // Consumes '{' (or '['), counting depth; fails with "recursion limit exceeded" past 127.
    bool enter_object();
    // 1: a key was read into `key` (its ':' not yet consumed); 0: at '}' (not consumed); -1: error.
    int next_key(std::string& key);
    bool colon();
    bool leave_object();  // consumes '}'
    bool enter_array();
    // 1: an element follows; 0: at ']' (not consumed); -1: error.
    int next_element();
    bool leave_array();  // consumes ']'
    // "duplicate field `x`" at the position the wire format gives it.
    bool fail_duplicate(std::string_view name);
    // "missing field `x`".
    bool fail_missing(std::string_view name) { return fail_at("missing field `" + std::string(name) + "`"); }

    // -- whole values
    bool skip_value();                // any JSON value, nesting limited as for read values
    bool read_value(Value& out);      // any JSON value into a DOM (a repeated member: the last wins)
    // From now on read_value() fails on a member name given twice in one object
    // ("duplicate field `x`").
    void reject_duplicate_members() { reject_duplicates_ = true; }
    bool read_content(Content& out);  // any JSON value, every member kept

private:
    enum class Num { U64, I64, F64 };
    struct Number {
        Num kind;
        uint64_t u;
        int64_t i;
        double f;
    };
    bool parse_number(Number& n);
    // Cursor on the opening quote; skipped strings need not be valid UTF-8.
    bool parse_string_raw(std::string& out, bool validate = true);
    bool skip_scalar();
    bool parse_ident(const char* rest);       // cursor after the first letter
    template <class Sink>
    bool parse_any(Sink& sink);
    bool fail_pos(std::string message, size_t pos);

    std::string_view in_;
    size_t i_ = 0;
    int depth_left_ = 128;
    std::bitset<130> first_;  // containers that have not yet seen a member, by depth
    bool failed_ = false;
    bool reject_duplicates_ = false;
    ReadError error_;
};

// ---------------------------------------------------------------------------------------
// Codecs

template <class T, class = void>
struct Codec;  // specialise for custom types

template <class T>
struct Record;  // specialise to declare a record's members

template <class E>
struct Enum;  // specialise to declare an enumeration's names

enum FieldFlags : unsigned {
    Default = 0,
    SkipIfNone = 1,  // an absent std::optional is left out when writing (else written as null)
    Defaulted = 2,   // a missing member keeps its default instead of failing the read
    ShortestF32 = 4,  // a float member is written with Writer::f32 (Codec<float> widens it)
};

template <class C, class M>
struct FieldDef {
    std::string_view name;
    M C::*ptr;
    unsigned flags;
};

template <class C, class M>
constexpr FieldDef<C, M> field(std::string_view name, M C::*ptr, unsigned flags = Default) {
    return {name, ptr, flags};
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T, class = void>
struct has_record : std::false_type {};
template <class T>
struct has_record<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};

template <class T, class = void>
struct has_enum : std::false_type {};
template <class T>
struct has_enum<T, std::void_t<decltype(Enum<T>::names)>> : std::true_type {};

template <class T, class = void>
struct deny_unknown : std::false_type {};
template <class T>
struct deny_unknown<T, std::void_t<decltype(Record<T>::deny_unknown)>>
    : std::bool_constant<Record<T>::deny_unknown> {};

// The name of an enumerator.
template <class E>
constexpr std::string_view name_of(E e) {
    return Enum<E>::names[static_cast<size_t>(e)];
}
// The enumerator of a name.
template <class E>
constexpr std::optional<E> from_name(std::string_view s) {
    const auto& n = Enum<E>::names;
    for (size_t i = 0; i < n.size(); ++i)
        if (n[i] == s) return static_cast<E>(i);
    return std::nullopt;
}

// --- scalars

template <>
struct Codec<std::string> {
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static bool read(Reader& r, std::string& v) { return r.read_string(v); }
};
template <>
struct Codec<bool> {
    static void write(Writer& w, bool v) { w.boolean(v); }
    static bool read(Reader& r, bool& v) { return r.read_bool(v); }
};

template <class I>
struct UintNames;
template <>
struct UintNames<uint8_t> {
    static constexpr std::string_view name = "u8";
};
template <>
struct UintNames<uint16_t> {
    static constexpr std::string_view name = "u16";
};
template <>
struct UintNames<uint32_t> {
    static constexpr std::string_view name = "u32";
};
template <>
struct UintNames<unsigned long> {
    static constexpr std::string_view name = "u64";
};
template <>
struct UintNames<unsigned long long> {
    static constexpr std::string_view name = "u64";
};
template <>
struct UintNames<int32_t> {
    static constexpr std::string_view name = "i32";
};
template <>
struct UintNames<long> {
    static constexpr std::string_view name = "i64";
};
template <>
struct UintNames<long long> {
    static constexpr std::string_view name = "i64";
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>>> {
    static void write(Writer& w, I v) { w.u64(v); }
    static bool read(Reader& r, I& v) {
        uint64_t u;
        if (!r.read_uint(u, std::numeric_limits<I>::max(), UintNames<I>::name)) return false;
        v = static_cast<I>(u);
        return true;
    }
};
template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>>> {
    static void write(Writer& w, I v) { w.i64(v); }
    static bool read(Reader& r, I& v) {
        int64_t s;
        if (!r.read_int(s, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), UintNames<I>::name))
            return false;
        v = static_cast<I>(s);
        return true;
    }
};
template <>
struct Codec<double> {
    static void write(Writer& w, double v) { w.f64(v); }
    static bool read(Reader& r, double& v) { return r.read_f64(v); }
};
template <>
struct Codec<float> {
    static void write(Writer& w, float v) { w.f64(static_cast<double>(v)); }
    static bool read(Reader& r, float& v) {
        double d;
        if (!r.read_f64(d, "f32")) return false;
        v = static_cast<float>(d);
        return true;
    }
};
template <>
struct Codec<Value> {
    static void write(Writer& w, const Value& v) { w.value(v); }
    static bool read(Reader& r, Value& v) { return r.read_value(v); }
};
template <>
struct Codec<time::Timestamp> {
    static void write(Writer& w, time::Timestamp t) { w.timestamp(t); }
    static bool read(Reader& r, time::Timestamp& t);
};

// --- containers

template <class T>
struct Codec<std::optional<T>> {
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
    static bool read(Reader& r, std::optional<T>& v) {
        bool is_null = false;
        if (!r.read_null_if_present(is_null)) return false;
        if (is_null) {
            v.reset();
            return true;
        }
        T t{};
        if (!Codec<T>::read(r, t)) return false;
        v = std::move(t);
        return true;
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& e : v) {
            w.element();
            Codec<T>::write(w, e);
        }
        w.end_array();
    }
    static bool read(Reader& r, std::vector<T>& v) {
        if (r.peek() != '[') return r.fail_invalid_type("a sequence");
        if (!r.enter_array()) return false;
        v.clear();
        while (true) {
            int k = r.next_element();
            if (k < 0) return false;
            if (k == 0) break;
            T t{};
            if (!Codec<T>::read(r, t)) return false;
            v.push_back(std::move(t));
        }
        return r.leave_array();
    }
};

// --- enumerations of unit variants: "name", or {"name": null}

bool read_enum_index(Reader& r, const std::string_view* names, size_t n, size_t& out);

template <class E>
struct Codec<E, std::enable_if_t<has_enum<E>::value>> {
    static void write(Writer& w, E e) { w.string(name_of(e)); }
    static bool read(Reader& r, E& e) {
        size_t idx;
        if (!read_enum_index(r, Enum<E>::names.data(), Enum<E>::names.size(), idx)) return false;
        e = static_cast<E>(idx);
        return true;
    }
};

// --- records

namespace detail {

template <class T, size_t I = 0>
void write_fields(Writer& w, const T& v) {
    constexpr auto& fields = Record<T>::fields;
    if constexpr (I < std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>) {
        const auto& f = std::get<I>(fields);
        const auto& m = v.*(f.ptr);
        using M = std::remove_cvref_t<decltype(m)>;
        bool skip = false;
        if constexpr (is_optional<M>::value) skip = (f.flags & SkipIfNone) && !m.has_value();
        if (!skip) {
            w.key(f.name);
            if constexpr (std::is_same_v<M, float>) {
                if (f.flags & ShortestF32) w.f32(m);
                else Codec<M>::write(w, m);
            } else {
                Codec<M>::write(w, m);
            }
        }
        write_fields<T, I + 1>(w, v);
    }
}

template <class T, size_t I = 0>
bool read_field(Reader& r, T& v, size_t idx) {
    constexpr auto& fields = Record<T>::fields;
    if constexpr (I < std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>) {
        if (idx == I) {
            const auto& f = std::get<I>(fields);
            using M = std::remove_cvref_t<decltype(v.*(f.ptr))>;
            return Codec<M>::read(r, v.*(f.ptr));
        }
        return read_field<T, I + 1>(r, v, idx);
    }
    return false;
}

template <class T, size_t... I>
constexpr auto field_names(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(Record<T>::fields).name...};
}

template <class T, size_t... I>
constexpr auto field_required(std::index_sequence<I...>) {
    return std::array<bool, sizeof...(I)>{
        (!is_optional<std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(Record<T>::fields).ptr))>>::value &&
         !(std::get<I>(Record<T>::fields).flags & Defaulted))...};
}

template <class T>
struct RecordInfo {
    static constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
    static_assert(count <= 64, "records hold at most 64 members");
    static constexpr auto names = field_names<T>(std::make_index_sequence<count>{});
    static constexpr auto required = field_required<T>(std::make_index_sequence<count>{});
};

// "unknown field `x`, expected one of `a`, `b`" (for records that deny unknown members)
bool fail_unknown_field(Reader& r, std::string_view got, const std::string_view* names, size_t n);
// "invalid length n, expected struct X with k elements"
bool fail_short_record(Reader& r, size_t n, std::string_view record, size_t count);

}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<has_record<T>::value>> {
    using Info = detail::RecordInfo<T>;

    static void write(Writer& w, const T& v) {
        w.begin_object();
        detail::write_fields<T>(w, v);
        w.end_object();
    }

    static std::string expected() {
        std::string s("struct ");
        s.append(Record<T>::name.data(), Record<T>::name.size());
        return s;
    }

    static bool read(Reader& r, T& v) {
        int c = r.peek();
        if (c == '{') return read_object(r, v);
        if (c == '[') return read_array(r, v);
        return r.fail_invalid_type(expected());
    }

    static bool read_object(Reader& r, T& v) {
        if (!r.enter_object()) return false;
        uint64_t seen = 0;
        std::string key;
        while (true) {
            int k = r.next_key(key);
            if (k < 0) return false;
            if (k == 0) break;
            size_t idx = Info::count;
            for (size_t i = 0; i < Info::count; ++i)
                if (Info::names[i] == key) {
                    idx = i;
                    break;
                }
            if (idx == Info::count) {
                if constexpr (deny_unknown<T>::value)
                    return detail::fail_unknown_field(r, key, Info::names.data(), Info::count);
                if (!r.colon() || !r.skip_value()) return false;
                continue;
            }
            if (seen & (uint64_t(1) << idx)) return r.fail_duplicate(Info::names[idx]);
            seen |= uint64_t(1) << idx;
            if (!r.colon()) return false;
            if (!detail::read_field<T>(r, v, idx)) return false;
        }
        if (!r.leave_object()) return false;
        for (size_t i = 0; i < Info::count; ++i)
            if (Info::required[i] && !(seen & (uint64_t(1) << i))) return r.fail_missing(Info::names[i]);
        return true;
    }

    static bool read_array(Reader& r, T& v) {
        if (!r.enter_array()) return false;
        for (size_t i = 0; i < Info::count; ++i) {
            int k = r.next_element();
            if (k < 0) return false;
            if (k == 0) {
                if (!r.leave_array()) return false;
                return detail::fail_short_record(r, i, Record<T>::name, Info::count);
            }
            if (!detail::read_field<T>(r, v, i)) return false;
        }
        int k = r.next_element();
        if (k < 0) return false;
        if (k == 1) return r.fail_peek("trailing characters");
        return r.leave_array();
    }
};

// ---------------------------------------------------------------------------------------
// Entry points

template <class T>
void write(Writer& w, const T& v) {
    Codec<T>::write(w, v);
}

template <class T>
void append(std::string& out, const T& v) {
    Writer w(out);
    Codec<T>::write(w, v);
}

template <class T>
std::string to_string(const T& v) {
    std::string out;
    append(out, v);
    return out;
}

// The record as a DOM value whose members keep the written order. 32-bit floats are widened
// to double precision on the way.
template <class T>
Value to_value(const T& v) {
    std::string out;
    Writer w(out, true);
    Codec<T>::write(w, v);
    return Value::parse(out);
}

// Compact text of a DOM value with the writer's rules.
std::string dump(const Value& v);

// Reads one document holding a T and nothing else but whitespace.
template <class T>
ReadResult<T> from_json(std::string_view text) {
    Reader r(text);
    T v{};
    if (!Codec<T>::read(r, v) || !r.finish()) return std::unexpected(r.take_error());
    return v;
}

// Reads any JSON document strictly (depth, trailing characters) into a DOM.
ReadResult<Value> parse(std::string_view text);
enum class Duplicates { LastWins, Reject };
ReadResult<Value> parse(std::string_view text, Duplicates duplicates);

// The list of accepted names in an error text: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, size_t n);

// Rust-style debug quoting of a text: "a\"b\n" (used in error texts and diagnostic forms).
std::string debug_quote(std::string_view s);

}  // namespace hv::json
