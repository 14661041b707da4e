/*
 * Wraps nlohmann-json so that bad input shows up in the result instead of as a parse exception,
 * for both the sorted and the insertion-ordered type.
 */
#include "base/json.h"

namespace ombrix::base {

std::string DumpJson(const OrderedJson& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string DumpJson(const Json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::optional<Json> ParseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  // With exceptions off, a syntax error yields a discarded value. The text "null" is valid and
  // returns a filled optional holding JSON null.
  if (j.is_discarded()) return std::nullopt;
  return j;
}
std::optional<OrderedJson> ParseOrderedJson(std::string_view text) {
  OrderedJson j = OrderedJson::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace ombrix::base
