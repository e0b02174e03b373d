#include "core/reused_object_pool.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/allocation_counting.hpp"

namespace nurvel {
namespace {

// Objects are given back by leases' destructors, which must not fail: every
// object made has its room among the idle ones before it is handed out,
// also where two calls make theirs at once. The second call here makes its
// object inside the first's making, which is the order two threads can take
// without a timing of the test's.
TEST(reused_object_pool, gives_back_every_object_made_at_once_without_an_allocation) {
    using lease = reused_object_pool<int>::lease;
    reused_object_pool<int> pool;
    std::unique_ptr<lease> inner;
    std::unique_ptr<lease> outer(new lease(pool.take([&] {
        inner.reset(new lease(pool.take([] { return std::make_unique<int>(2); })));
        return std::make_unique<int>(1);
    })));
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(testing::count_allocated([&] {
                  inner.reset();
                  outer.reset();
              }),
              0u);
    // Both are kept and reused, the last given back first.
    lease const again = pool.take([] { return std::make_unique<int>(3); });
    EXPECT_EQ(*again, 1);
}

}  // namespace
}  // namespace nurvel
