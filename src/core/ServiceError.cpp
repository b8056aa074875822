#include "core/ServiceError.hpp"

namespace tarnwick {

namespace {
struct Row {
  std::string_view code;
  int status;
};
// Indexed by Kind, in declaration order.
constexpr Row kRows[] = {
    {"start_failed", 422},     {"bad_request", 400},        {"unauthorized", 401},      {"not_found", 404},
    {"not_waiting", 409},      {"bad_code", 401},           {"too_many", 429},          {"busy", 409},
    {"needs_permission", 403}, {"background_session", 409}, {"permission_prompt", 409}, {"not_confirmed", 403},
};
}  // namespace

std::string_view ServiceError::code() const { return kRows[static_cast<int>(kind_)].code; }
int ServiceError::status() const { return kRows[static_cast<int>(kind_)].status; }
const char* ServiceError::what() const noexcept {
  return kind_ == Kind::startFailed ? message_.c_str() : kRows[static_cast<int>(kind_)].code.data();
}

}  // namespace tarnwick
