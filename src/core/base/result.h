#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

// Why a step failed, in the words the user will read: the platform's description of a failed
// call ("No such file or directory"), or what is wrong with a typed text. A failing step returns
// it, and the Result of that step takes it in.
struct Failure {
    std::string text;
};

// The outcome of a step that can fail: its value, or the text of its failure. Failures inside the
// core are values of this type, never exceptions.
//
//     Result<Bytes> parsed = parse_hex_input(text);
//     if (!parsed)
//         return parsed.failure();
//     use(*parsed);
template <typename T> class [[nodiscard]] Result {
public:
    Result(T value) : _outcome(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : _outcome(std::in_place_index<1>, std::move(failure.text)) {}

    bool ok() const noexcept { return _outcome.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // The value; only when ok().
    T& operator*() &
    {
        assert(ok());
        return std::get<0>(_outcome);
    }
    const T& operator*() const&
    {
        assert(ok());
        return std::get<0>(_outcome);
    }
    T&& operator*() &&
    {
        assert(ok());
        return std::get<0>(std::move(_outcome));
    }
    T* operator->() { return &**this; }
    const T* operator->() const { return &**this; }

    // The failure's text; only when !ok().
    const std::string& error() const
    {
        assert(!ok());
        return std::get<1>(_outcome);
    }
    // The same failure, to pass on as the outcome of the step that called this one.
    Failure failure() const { return Failure{error()}; }

    // Equal when both hold equal values, or both failed with the same text.
    bool operator==(const Result&) const = default;

private:
    std::variant<T, std::string> _outcome;
};

// A step with no value: done, or the text of its failure. `return {};` reports success.
template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : _error(std::move(failure.text)) {}

    bool ok() const noexcept { return !_error; }
    explicit operator bool() const noexcept { return ok(); }

    // The failure's text; only when !ok().
    const std::string& error() const
    {
        assert(!ok());
        return *_error;
    }
    Failure failure() const { return Failure{error()}; }

    bool operator==(const Result&) const = default;

private:
    std::optional<std::string> _error;
};
