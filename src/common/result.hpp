// An expected-like result: GCC 12 has no std::expected, and failures are values here.
#pragma once
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace pelbux {

// Gives the error a type of its own, so Result<int, int> can tell a returned descriptor from a
// returned errno.
template <class E>
struct Unexpected {
    E error;
};

// decay_t strips references and const: passing an lvalue such as errno stores a copy, not a
// reference to it.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    // The alternative is chosen by position, because T and E may be the same type and the type
    // alone could not pick one.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    template <class G>
    Result(Unexpected<G> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return checked_value(); }
    const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
    // Only casts to an rvalue: after the caller moves from it, has_value() still answers true.
    T&& value() && { return std::move(checked_value()); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return checked_error(); }
    const E& error() const& { return const_cast<Result*>(this)->checked_error(); }
    E&& error() && { return std::move(checked_error()); }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    T& checked_value() {
        if (v_.index() != 0) std::abort();  // reading a value that is an error is a bug
        return std::get<0>(v_);
    }
    E& checked_error() {
        if (v_.index() != 1) std::abort();
        return std::get<1>(v_);
    }
    std::variant<T, E> v_;
};

// Success has no value to store, so failed_ alone tells the outcome. err_ exists either way, which
// requires E to be default-constructible; error() aborts on success rather than hand out that
// placeholder.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class G>
    Result(Unexpected<G> e) : err_(E(std::move(e.error))), failed_(true) {}  // NOLINT

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    void value() const {
        if (failed_) std::abort();
    }
    E& error() & {
        if (!failed_) std::abort();
        return err_;
    }
    const E& error() const& {
        if (!failed_) std::abort();
        return err_;
    }
    E&& error() && {
        if (!failed_) std::abort();
        return std::move(err_);
    }

private:
    E err_{};
    bool failed_ = false;
};

}  // namespace pelbux
