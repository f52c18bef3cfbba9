#pragma once
// The two JSON shapes of this program:
//  - Record: fields in declared order, single-precision numbers in their shortest form (0.6);
//  - Generic: keys in byte order, single-precision numbers widened (0.6 -> 0.6000000238418579).
// Whole numbers print as 61.0 and non-finite numbers as null in both.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

namespace kv::json {

using Record = nlohmann::ordered_json;
using Generic = nlohmann::json;

// The double whose shortest decimal form is the float's shortest form.
double shortest_f32(float f);

template <class J>
double f32(float f) {
  if constexpr (std::is_same_v<J, Record>)
    return shortest_f32(f);
  else
    return static_cast<double>(f);
}

template <class J>
J opt_f32(const std::optional<float>& f) {
  return f ? J(f32<J>(*f)) : J(nullptr);
}

// Compact and pretty text; invalid UTF-8 is replaced rather than thrown on.
template <class J>
std::string compact(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
template <class J>
std::string pretty(const J& j) {
  return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace kv::json
