#include "core/ItemLimits.hpp"

#include <string>

#include "core/ServiceError.hpp"

namespace tarnwick::limits {

namespace {

void check(std::string_view field, std::string_view value, size_t limit) {
  if (value.size() > limit)
    throw ServiceError::badRequest(std::string(field) + " is longer than " + std::to_string(limit) + " bytes");
}

}  // namespace

void checkCreate(const CreateRequest& request) {
  check("title", request.title, kTitleBytes);
  if (request.detail) check("detail", *request.detail, kDetailBytes);
  if (request.options) {
    if (request.options->size() > kOptionCount)
      throw ServiceError::badRequest("options has more than " + std::to_string(kOptionCount) + " entries");
    for (const auto& option : *request.options) check("options", option, kOptionBytes);
  }
  check("from.name", request.from.name, kSenderBytes);
  check("from.project", request.from.project, kSenderBytes);
  if (request.from.session) check("from.session", *request.from.session, kSenderBytes);
}

void checkAnswer(std::string_view answer) { check("answer", answer, kAnswerBytes); }

}  // namespace tarnwick::limits
