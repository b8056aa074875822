#pragma once
// A refusal by the account service, from the code in its {"error": code} answer. Only exact codes
// are known (letter case counts); anything else is `unavailable` with "<status> <code>".
#include <exception>
#include <string>
#include <string_view>

namespace tarnwick::connect {

class AccountError : public std::exception {
 public:
  enum class Case { unavailable, wrongCode, codeExpired, notSignedIn, tooMany, appleRejected, tooManyDevices };

  explicit AccountError(Case c, std::string message = "");
  static AccountError from(std::string_view code, int status);

  Case kind() const { return case_; }
  // The code the account endpoints answer it with ("wrong_code", …; "unavailable" without its message).
  std::string_view wireCode() const;
  const std::string& message() const { return message_; }  // unavailable's only
  const char* what() const noexcept override { return what_.c_str(); }

  bool operator==(const AccountError& other) const { return case_ == other.case_ && message_ == other.message_; }

 private:
  Case case_;
  std::string message_;
  std::string what_;
};

}  // namespace tarnwick::connect
