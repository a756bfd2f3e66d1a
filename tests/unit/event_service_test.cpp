/*
 * Tests how EventService keeps listeners. The fixture installs a sink that records the handler id
 * of each event it sends, and registers listeners through a "listen" call request for any target.
 * The cases check that forget_listeners drops every earlier listener and that several listeners of
 * one event are all sent to, in the order they registered.
 */
#include <gtest/gtest.h>

#include <vector>

#include "event_service.hpp"

namespace velorin {
namespace {

using nlohmann::json;

class EventServiceTest : public ::testing::Test {
  protected:
    EventServiceTest() {
        // Only the handler id is kept; the payload is ignored because the tests compare who was
        // sent to.
        events_.set_sink([this](std::uint64_t callback, const json&) { sent_.push_back(callback); });
    }

    void listen(const std::string& event, std::uint64_t handler) {
        CallRequest request;
        request.operation = "listen";
        request.args = {{"event", event}, {"handler", handler}, {"target", {{"kind", "Any"}}}};
        // ASSERT_TRUE inside the lambda marks the test failed if the listen call reports an error.
        events_.call(std::move(request), [](CallOutcome outcome) { ASSERT_TRUE(outcome); });
    }

    EventService events_;
    std::vector<std::uint64_t> sent_;
};

// Only document 3's handlers, 30 and 31, may be sent to; ids 10, 11, 20 and 21 were dropped by the
// later forget_listeners calls.
TEST_F(EventServiceTest, ListenersOfAReplacedDocumentGetNothing) {
    // Three documents in turn, each listening to the same two events.
    for (std::uint64_t document = 1; document <= 3; ++document) {
        events_.forget_listeners();
        listen(drag_events::kDrop, document * 10);
        listen(drag_events::kEnter, document * 10 + 1);
    }
    events_.emit_window_event(drag_events::kDrop, json::object());
    events_.emit_window_event(drag_events::kEnter, json::object());
    EXPECT_EQ(sent_, (std::vector<std::uint64_t>{30, 31}));
}

TEST_F(EventServiceTest, ListenersOfTheSameDocumentAllGetTheEvent) {
    listen(drag_events::kDrop, 1);
    listen(drag_events::kDrop, 2);
    events_.emit_window_event(drag_events::kDrop, json::object());
    EXPECT_EQ(sent_, (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace
}  // namespace velorin
