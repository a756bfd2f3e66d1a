#pragma once
// Arguments of the wrong JSON type, as a page could send them by mistake, and what each kind of
// argument accepts. Values go through JSON text first, as they cross the bridge: a page's 7 is
// an unsigned number there, its -1 a signed one.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velorin::testing {

struct MistypedValue {
    std::string what;
    nlohmann::json value;
};

inline nlohmann::json as_sent(const nlohmann::json& value) {
    return nlohmann::json::parse(value.dump());
}

/// A number for a text, a text for a number, a list, an object, null, a boolean, a negative
/// number, a fraction where a whole one is wanted, and numbers too large for any integer.
inline const std::vector<MistypedValue>& mistyped_values() {
    static const std::vector<MistypedValue> values = [] {
        std::vector<MistypedValue> out = {
            {"a number", 7},
            {"a text", "text"},
            {"a list", nlohmann::json::array({1, 2})},
            {"an object", {{"a", 1}}},
            {"null", nullptr},
            {"a boolean", true},
            {"a negative number", -1},
            {"a fraction", 1.5},
            {"a huge number", 1e300},
            {"the largest 64-bit number", 18446744073709551615ULL},
            {"a number beyond 64 bits", nlohmann::json::parse("18446744073709551616")},
        };
        for (MistypedValue& v : out) v.value = as_sent(v.value);
        return out;
    }();
    return values;
}

/// What an argument accepts; a mistyped value is one it does not.
using Accepts = std::function<bool(const nlohmann::json&)>;

namespace accepts {
inline bool text(const nlohmann::json& v) { return v.is_string(); }
inline bool flag(const nlohmann::json& v) { return v.is_boolean(); }
inline bool object(const nlohmann::json& v) { return v.is_object(); }
inline bool number(const nlohmann::json& v) { return v.is_number(); }
inline bool whole(const nlohmann::json& v) { return v.is_number_unsigned(); }
inline bool whole32(const nlohmann::json& v) {
    return v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX;
}
inline bool int64(const nlohmann::json& v) {
    return v.is_number_integer() &&
           (!v.is_number_unsigned() || v.get<std::uint64_t>() <= INT64_MAX);
}
inline bool int32(const nlohmann::json& v) {
    return int64(v) && v.get<std::int64_t>() >= INT32_MIN && v.get<std::int64_t>() <= INT32_MAX;
}
/// A list whose every item `item` accepts.
inline Accepts list_of(Accepts item) {
    return [item = std::move(item)](const nlohmann::json& v) {
        if (!v.is_array()) return false;
        for (const auto& each : v) {
            if (!item(each)) return false;
        }
        return true;
    };
}
inline bool texts(const nlohmann::json& v) { return list_of(text)(v); }
/// HTTP headers as [name, value] pairs of texts.
inline bool header_pairs(const nlohmann::json& v) {
    return list_of(
        [](const nlohmann::json& p) { return p.is_array() && p.size() == 2 && texts(p); })(v);
}
inline bool list(const nlohmann::json& v) { return v.is_array(); }
}  // namespace accepts

}  // namespace velorin::testing
