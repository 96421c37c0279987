#pragma once
// A vector whose elements are shared between copies until one of them changes (copy on write).
// Tasks of thousands of meters carry the same scripts and times: one list, not one per meter.
// A copy is one pointer to a counted block (a shared_ptr would be two): a fleet holds hundreds
// of thousands of these.
#include <atomic>
#include <cstddef>
#include <initializer_list>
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
        : block_(items.empty() ? nullptr : new Block(std::move(items)))
    {
    }
    SharedList(const SharedList& other) noexcept : block_(other.block_)
    {
        if (block_)
            block_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    SharedList(SharedList&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    SharedList& operator=(const SharedList& other) noexcept
    {
        SharedList copy(other);
        std::swap(block_, copy.block_);
        return *this;
    }
    SharedList& operator=(SharedList&& other) noexcept
    {
        std::swap(block_, other.block_);
        return *this;
    }
    ~SharedList() { release(); }
    SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}
    template <typename It>
    SharedList(It first, It last) : SharedList(std::vector<T>(first, last))
    {
    }

    SharedList& operator=(std::vector<T> items) { return *this = SharedList(std::move(items)); }
    SharedList& operator=(std::initializer_list<T> items) { return *this = SharedList(items); }

    const std::vector<T>& items() const { return block_ ? block_->items : empty_items(); }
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
        if (!block_) {
            block_ = new Block(std::vector<T>());
        } else if (block_->refs.load(std::memory_order_acquire) > 1) {
            Block* own = new Block(block_->items);
            release();
            block_ = own;
        }
        return block_->items;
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
    void clear()
    {
        release();
        block_ = nullptr;
    }
    void reserve(size_type n) { edit().reserve(n); }
    template <typename It>
    void assign(It first, It last)
    {
        *this = SharedList(first, last);
    }

    // Two lists that share their elements (or are both empty), without comparing elements.
    bool shares_with(const SharedList& other) const { return block_ == other.block_; }

private:
    struct Block {
        explicit Block(std::vector<T> v) : items(std::move(v)) {}
        std::atomic<std::size_t> refs{1};
        std::vector<T> items;
    };

    void release() noexcept
    {
        if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete block_;
    }

    static const std::vector<T>& empty_items()
    {
        static const std::vector<T> none;
        return none;
    }

    Block* block_ = nullptr;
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
