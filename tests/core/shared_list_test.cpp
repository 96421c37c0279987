#include "shared_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {
// Counts the live elements, so that a list freed twice or never shows.
struct Counted {
    explicit Counted(int v, std::shared_ptr<int> live) : value(v), live_(std::move(live)) { ++*live_; }
    Counted(const Counted& o) : value(o.value), live_(o.live_) { ++*live_; }
    ~Counted() { --*live_; }
    Counted& operator=(const Counted&) = default;
    bool operator==(const Counted& o) const { return value == o.value; }
    int value;
    std::shared_ptr<int> live_;
};
} // namespace

TEST(SharedListTest, copies_share_their_elements_until_one_of_them_changes)
{
    auto live = std::make_shared<int>(0);
    {
        SharedList<Counted> a(std::vector<Counted>{Counted(1, live), Counted(2, live)});
        EXPECT_EQ(*live, 2);
        SharedList<Counted> b = a;
        SharedList<Counted> c;
        c = b;
        EXPECT_TRUE(a.shares_with(b));
        EXPECT_TRUE(a.shares_with(c));
        EXPECT_EQ(*live, 2);

        b[0].value = 10; // b gets a list of its own
        EXPECT_FALSE(a.shares_with(b));
        EXPECT_TRUE(a.shares_with(c));
        // Read through const: the other accessors are for changing a list.
        EXPECT_EQ(std::as_const(a)[0].value, 1);
        EXPECT_EQ(std::as_const(c)[0].value, 1);
        EXPECT_EQ(std::as_const(b)[0].value, 10);
        EXPECT_EQ(*live, 4);

        SharedList<Counted> moved = std::move(c);
        EXPECT_TRUE(moved.shares_with(a));
        EXPECT_TRUE(c.empty()); // NOLINT(bugprone-use-after-move): a moved-from list is empty
        a.clear();
        EXPECT_EQ(moved.size(), 2u);
        EXPECT_EQ(*live, 4);
        moved = b; // the last holder of the first list lets go of it
        EXPECT_EQ(*live, 2);
        moved.push_back(Counted(3, live));
        EXPECT_EQ(b.size(), 2u);
        EXPECT_EQ(moved.size(), 3u);
    }
    EXPECT_EQ(*live, 0);
}

TEST(SharedListTest, an_empty_list_holds_nothing_and_compares_by_elements)
{
    SharedList<std::string> empty;
    SharedList<std::string> from_empty(std::vector<std::string>{});
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(empty.shares_with(from_empty));
    SharedList<std::string> a{"x", "y"};
    SharedList<std::string> b{"x", "y"};
    EXPECT_FALSE(a.shares_with(b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, (std::vector<std::string>{"x", "y"}));
    b.push_back("z");
    EXPECT_NE(a, b);
    a = a; // self-assignment keeps the list
    EXPECT_EQ(a.size(), 2u);
}

TEST(SharedListTest, copies_made_and_dropped_on_several_threads_free_the_list_once)
{
    auto live = std::make_shared<int>(0);
    {
        const SharedList<Counted> list(std::vector<Counted>{Counted(7, live)});
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&list] {
                for (int i = 0; i < 20000; ++i) {
                    SharedList<Counted> copy = list;
                    SharedList<Counted> again(copy);
                    (void)again;
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(list[0].value, 7);
    }
    EXPECT_EQ(*live, 0);
}
