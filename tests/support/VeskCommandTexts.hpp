#pragma once
// What `tarnwick vesk` prints when the service refuses a member verb, shared by the command's tests.
#include <string>

namespace tarnwick::test {

inline const std::string kVeskCouldNotRecord =
    "Tarnwick couldn't record that. Check the run id, the task id and the JSON.\n";

}  // namespace tarnwick::test
