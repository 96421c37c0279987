#pragma once
// A vector whose elements are shared between copies until one of them changes (copy on write).
// Tasks of thousands of meters carry the same scripts and times: one list, not one per meter.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

template <typename T>
class SharedList {
public:
    using value_type = T;
    using size_type = std::size_t;
    using const_iterator = typename std::vector<T>::const_iterator;
    using iterator = typename std::vector<T>::iterator;

    SharedList() = default;
    SharedList(std::vector<T> items) // NOLINT(google-explicit-constructor): stands in for the vector
        : items_(items.empty() ? nullptr : std::make_shared<std::vector<T>>(std::move(items)))
    {
    }
    SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}
    template <typename It>
    SharedList(It first, It last) : SharedList(std::vector<T>(first, last))
    {
    }

    SharedList& operator=(std::vector<T> items) { return *this = SharedList(std::move(items)); }
    SharedList& operator=(std::initializer_list<T> items) { return *this = SharedList(items); }

    const std::vector<T>& items() const { return items_ ? *items_ : empty_items(); }
    operator const std::vector<T>&() const { return items(); } // NOLINT(google-explicit-constructor)

    size_type size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    const_iterator begin() const { return items().begin(); }
    const_iterator end() const { return items().end(); }
    const_iterator cbegin() const { return items().begin(); }
    const_iterator cend() const { return items().end(); }
    const T& operator[](size_type i) const { return items()[i]; }
    const T& at(size_type i) const { return items().at(i); }
    const T& front() const { return items().front(); }
    const T& back() const { return items().back(); }

    // Changing the list gives this copy a list of its own first.
    std::vector<T>& edit()
    {
        if (!items_)
            items_ = std::make_shared<std::vector<T>>();
        else if (items_.use_count() > 1)
            items_ = std::make_shared<std::vector<T>>(*items_);
        return *items_;
    }
    iterator begin() { return edit().begin(); }
    iterator end() { return edit().end(); }
    T& operator[](size_type i) { return edit()[i]; }
    T& front() { return edit().front(); }
    T& back() { return edit().back(); }
    void push_back(T item) { edit().push_back(std::move(item)); }
    template <typename... Args>
    T& emplace_back(Args&&... args)
    {
        return edit().emplace_back(std::forward<Args>(args)...);
    }
    void clear() { items_.reset(); }
    void reserve(size_type n) { edit().reserve(n); }
    template <typename It>
    void assign(It first, It last)
    {
        *this = SharedList(first, last);
    }

    // Two lists that share their elements (or are both empty), without comparing elements.
    bool shares_with(const SharedList& other) const { return items_ == other.items_; }

private:
    static const std::vector<T>& empty_items()
    {
        static const std::vector<T> none;
        return none;
    }

    std::shared_ptr<std::vector<T>> items_;
};

template <typename T>
bool operator==(const SharedList<T>& a, const SharedList<T>& b)
{
    return a.shares_with(b) || a.items() == b.items();
}
template <typename T>
bool operator!=(const SharedList<T>& a, const SharedList<T>& b)
{
    return !(a == b);
}
template <typename T>
bool operator==(const SharedList<T>& a, const std::vector<T>& b)
{
    return a.items() == b;
}
template <typename T>
bool operator==(const std::vector<T>& a, const SharedList<T>& b)
{
    return a == b.items();
}
