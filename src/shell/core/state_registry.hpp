// The managed-state registry: one object per type, handed to the commands that need it.
#pragma once
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace pelbux::shell {

class StateRegistry {
public:
    // Managing a second object of the same type is a programming error that ends the process.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lk(mu_);
        auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(value));
        if (!inserted) std::abort();
    }

    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lk(mu_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // The managed object of type T; its absence is an invariant failure.
    template <class T>
    std::shared_ptr<T> expect() const {
        auto v = get<T>();
        if (!v) std::abort();
        return v;
    }

private:
    mutable std::mutex mu_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace pelbux::shell
