#pragma once
// The one failure vocabulary of every service operation: each case has a wire code and a status.
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick {

class ServiceError : public std::exception {
 public:
  enum class Kind {
    startFailed,
    badRequest,
    unauthorized,
    notFound,
    notWaiting,
    badCode,
    tooMany,
    busy,
    needsPermission,
    backgroundSession,
    permissionPrompt,
    notConfirmed,
    storageFull,
  };

  explicit ServiceError(Kind kind) : kind_(kind) {}
  static ServiceError startFailed(std::string message) { return ServiceError(Kind::startFailed, std::move(message)); }
  static ServiceError badRequest() { return ServiceError(Kind::badRequest); }
  // A refusal that tells the caller which part of its request was wrong.
  static ServiceError badRequest(std::string message) { return ServiceError(Kind::badRequest, std::move(message)); }
  static ServiceError unauthorized() { return ServiceError(Kind::unauthorized); }
  static ServiceError notFound() { return ServiceError(Kind::notFound); }
  static ServiceError notWaiting() { return ServiceError(Kind::notWaiting); }
  static ServiceError badCode() { return ServiceError(Kind::badCode); }
  static ServiceError tooMany() { return ServiceError(Kind::tooMany); }
  static ServiceError busy() { return ServiceError(Kind::busy); }
  static ServiceError needsPermission() { return ServiceError(Kind::needsPermission); }
  static ServiceError backgroundSession() { return ServiceError(Kind::backgroundSession); }
  static ServiceError permissionPrompt() { return ServiceError(Kind::permissionPrompt); }
  static ServiceError notConfirmed() { return ServiceError(Kind::notConfirmed); }
  // A store at its size limit refuses more; the message names the limit.
  static ServiceError storageFull(std::string message) { return ServiceError(Kind::storageFull, std::move(message)); }

  Kind kind() const { return kind_; }
  // The sentence carried by startFailed, or the reason a badRequest gives; empty otherwise.
  const std::string& message() const { return message_; }
  std::string_view code() const;
  int status() const;
  // The case as the failure texts written for the developer name it ("startFailed").
  std::string_view caseName() const;
  const char* what() const noexcept override;

  friend bool operator==(const ServiceError& a, const ServiceError& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::startFailed || a.message_ == b.message_);
  }

 private:
  ServiceError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// What a failure says to the developer: a service failure's own sentence (else its code), any other
// exception's description.
std::string failureText(std::exception_ptr failure);

}  // namespace tarnwick
