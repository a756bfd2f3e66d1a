/*
 * Turns failures inside service calls into CallError answers, makes sure each call gets one
 * answer, and keeps registered services ordered and unique by name. error_of_exception maps a
 * thrown exception to an error kind and text, and guarded applies it to work running where no
 * caller would catch. answer_once hands out a responder whose copies share one OnceAnswer: its
 * atomic flag lets only the first answer through, and its destructor answers a call that nobody
 * answered.
 */
#include "service.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace velorin {

CallError error_of_exception(std::exception_ptr exception) noexcept {
    const auto invalid = [](const char* what) {
        return CallError{ErrorKind::invalid_argument, std::string("invalid arguments: ") + what};
    };
    // Building the error text allocates and may itself throw; the outer catch then answers
    // internal with an empty message.
    try {
        if (!exception) return CallError{ErrorKind::internal, "unexpected failure"};
        try {
            std::rethrow_exception(exception);
        } catch (const nlohmann::json::exception& e) {
            return invalid(e.what());
        } catch (const std::invalid_argument& e) {
            return invalid(e.what());
        } catch (const std::out_of_range& e) {
            return invalid(e.what());
        } catch (const std::bad_alloc&) {
            return CallError{ErrorKind::internal, "out of memory"};
        } catch (const std::system_error& e) {
            // what() holds the system's text in the process's locale.
            const std::error_category& category = e.code().category();
            // Only these two categories carry an errno value that errno_text can render; others
            // keep what().
            const bool numbered =
                category == std::system_category() || category == std::generic_category();
            return CallError{
                ErrorKind::internal,
                "unexpected failure: " + (numbered ? errno_text(e.code().value()) : e.what())};
        } catch (const std::exception& e) {
            return CallError{ErrorKind::internal, std::string("unexpected failure: ") + e.what()};
        } catch (...) {
            return CallError{ErrorKind::internal, "unexpected failure"};
        }
    } catch (...) {
        // No memory left even for the text.
        return CallError{ErrorKind::internal, {}};
    }
}

CallOutcome guarded(const std::function<CallOutcome()>& work) noexcept {
    try {
        return work();
    } catch (...) {
        return std::unexpected(error_of_exception(std::current_exception()));
    }
}

namespace {

// Shared by every copy of the responder: the last one to go answers a call left unanswered.
struct OnceAnswer {
    explicit OnceAnswer(Responder r) : respond(std::move(r)) {}
    OnceAnswer(const OnceAnswer&) = delete;
    OnceAnswer& operator=(const OnceAnswer&) = delete;
    // Runs when the last copy lets go. An exception from respond is swallowed, because one leaving
    // a destructor would end the process.
    ~OnceAnswer() {
        if (answered.exchange(true)) return;
        std::fputs("a page call was left without an answer; it is answered with an error\n",
                   stderr);
        try {
            respond(fail(ErrorKind::internal, "the call ended without an answer"));
        } catch (...) {
            // Nothing more can be done for it here.
        }
    }

    // exchange tests and sets in one step, so two threads answering at once still reach respond
    // only once.
    void answer(CallOutcome outcome) {
        if (answered.exchange(true)) {
            std::fputs("a page call was answered twice; the second answer is dropped\n", stderr);
            return;
        }
        respond(std::move(outcome));
    }

    Responder respond;
    std::atomic<bool> answered{false};
};

}  // namespace

Responder answer_once(Responder respond) {
    auto once = std::make_shared<OnceAnswer>(std::move(respond));
    return [once](CallOutcome outcome) { once->answer(std::move(outcome)); };
}

void Service::call(CallRequest request, Responder respond) {
    respond(unknown_operation(request.operation));
}

void ServiceList::add(std::unique_ptr<Service> service) {
    // The old service is destroyed here and the new one goes last: [a, b, c] plus a new b gives
    // [a, c, b].
    std::erase_if(items_, [&](const auto& s) { return s->name() == service->name(); });
    items_.push_back(std::move(service));
}

Service* ServiceList::find(std::string_view name) const {
    const auto it = std::ranges::find_if(items_, [&](const auto& s) { return s->name() == name; });
    return it == items_.end() ? nullptr : it->get();
}

std::vector<std::string> ServiceList::names() const {
    std::vector<std::string> out;
    for (const auto& s : items_) out.push_back(s->name());
    return out;
}

}  // namespace velorin
