#pragma once
// Failure types shared by every layer. Each maps to a different answer at the API boundary:
// DecodeError -> 400 (when it comes from a request body), EncodeError -> 500, Cancelled -> no answer.
#include <stdexcept>
#include <string>

namespace tarnwick {

// Input that could not be read as the record it should be (wrong type, missing field, bad JSON).
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value that cannot be written as JSON (a non-finite number).
struct EncodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The operation was cancelled (its caller went away); nothing should be answered.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("cancelled") {}
};

// A failure of an outside program or tool whose message is shown word for word.
struct IntegrationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace tarnwick
