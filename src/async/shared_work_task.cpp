#include "async/shared_work_task.hpp"

#include <nurvel/completion.hpp>

namespace nurvel {
namespace {

// Told of nothing: a helper's work is the reads', which count for their
// call's completion.
class unobserved_notifier final : public completion_notifier {
public:
    void notify_done(std::exception_ptr) override {}
};

}  // namespace

void shared_work_task::submit_helpers(executor& target, std::shared_ptr<shared_work_board> const& board,
                                      std::uint64_t count) noexcept {
    try {
        auto const notifier = std::make_shared<unobserved_notifier>();
        for (std::uint64_t i = 0; i < count; ++i) target.submit(std::make_unique<shared_work_task>(board), notifier);
    } catch (...) {
        // Fewer helpers only make the reads slower.
    }
}

}  // namespace nurvel
