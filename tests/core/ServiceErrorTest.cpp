#include <gtest/gtest.h>

#include "core/ServiceError.hpp"

using namespace tarnwick;

TEST(ServiceError, CodesStatusesAndEquality) {
  struct Case {
    ServiceError e;
    std::string_view code;
    int status;
  };
  std::vector<Case> cases = {
      {ServiceError::startFailed("Could not start."), "start_failed", 422},
      {ServiceError::badRequest(), "bad_request", 400},
      {ServiceError::unauthorized(), "unauthorized", 401},
      {ServiceError::notFound(), "not_found", 404},
      {ServiceError::notWaiting(), "not_waiting", 409},
      {ServiceError::badCode(), "bad_code", 401},
      {ServiceError::tooMany(), "too_many", 429},
      {ServiceError::busy(), "busy", 409},
      {ServiceError::needsPermission(), "needs_permission", 403},
      {ServiceError::backgroundSession(), "background_session", 409},
      {ServiceError::permissionPrompt(), "permission_prompt", 409},
      {ServiceError::notConfirmed(), "not_confirmed", 403},
      {ServiceError::storageFull("full"), "storage_full", 507},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.code(), c.code);
    EXPECT_EQ(c.e.status(), c.status) << c.code;
  }
  EXPECT_EQ(ServiceError::startFailed("A"), ServiceError::startFailed("A"));
  EXPECT_FALSE(ServiceError::startFailed("A") == ServiceError::startFailed("B"));
  EXPECT_EQ(ServiceError::busy(), ServiceError::busy());
  EXPECT_FALSE(ServiceError::busy() == ServiceError::notWaiting());
}

TEST(ServiceError, CaseNames) {
  std::vector<std::pair<ServiceError, std::string_view>> cases = {
      {ServiceError::startFailed("x"), "startFailed"},
      {ServiceError::badRequest(), "badRequest"},
      {ServiceError::unauthorized(), "unauthorized"},
      {ServiceError::notFound(), "notFound"},
      {ServiceError::notWaiting(), "notWaiting"},
      {ServiceError::badCode(), "badCode"},
      {ServiceError::tooMany(), "tooMany"},
      {ServiceError::busy(), "busy"},
      {ServiceError::needsPermission(), "needsPermission"},
      {ServiceError::backgroundSession(), "backgroundSession"},
      {ServiceError::permissionPrompt(), "permissionPrompt"},
      {ServiceError::notConfirmed(), "notConfirmed"},
      {ServiceError::storageFull("full"), "storageFull"},
  };
  for (const auto& [e, name] : cases) EXPECT_EQ(e.caseName(), name) << e.code();
}
