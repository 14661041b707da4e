// JSON helpers over nlohmann-json. ordered_json keeps insertion order where
// the key order is part of a format; dumping always replaces invalid UTF-8
// (outside text may carry it) instead of throwing.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact (indent < 0) or indented JSON text; never throws.
std::string DumpJson(const OrderedJson& j, int indent = -1);
std::string DumpJson(const Json& j, int indent = -1);
// Parses JSON without exceptions; nullopt on any error.
std::optional<Json> ParseJson(std::string_view text);
std::optional<OrderedJson> ParseOrderedJson(std::string_view text);

}  // namespace ombrix::base
