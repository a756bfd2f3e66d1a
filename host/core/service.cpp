#include "service.hpp"

#include <algorithm>

namespace velorin {

void Service::call(CallRequest request, Responder respond) {
    respond(unknown_operation(request.operation));
}

void ServiceList::add(std::unique_ptr<Service> service) {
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
