#include "core/ServiceError.hpp"

namespace tarnwick {

namespace {
struct Row {
  std::string_view code;
  int status;
  std::string_view caseName;
};
// Indexed by Kind, in declaration order.
constexpr Row kRows[] = {
    {"start_failed", 422, "startFailed"},
    {"bad_request", 400, "badRequest"},
    {"unauthorized", 401, "unauthorized"},
    {"not_found", 404, "notFound"},
    {"not_waiting", 409, "notWaiting"},
    {"bad_code", 401, "badCode"},
    {"too_many", 429, "tooMany"},
    {"busy", 409, "busy"},
    {"needs_permission", 403, "needsPermission"},
    {"background_session", 409, "backgroundSession"},
    {"permission_prompt", 409, "permissionPrompt"},
    {"not_confirmed", 403, "notConfirmed"},
    {"storage_full", 507, "storageFull"},
};
}  // namespace

std::string_view ServiceError::code() const { return kRows[static_cast<int>(kind_)].code; }
int ServiceError::status() const { return kRows[static_cast<int>(kind_)].status; }
std::string_view ServiceError::caseName() const { return kRows[static_cast<int>(kind_)].caseName; }
const char* ServiceError::what() const noexcept {
  return kind_ == Kind::startFailed ? message_.c_str() : kRows[static_cast<int>(kind_)].code.data();
}

std::string failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ServiceError& e) {
    return e.message().empty() ? std::string(e.code()) : e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {  // expected: not a std::exception: nothing to describe
    return "unknown error";
  }
}

}  // namespace tarnwick
