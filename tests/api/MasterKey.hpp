#pragma once
// The master key the in-process router tests build their router with.
#include <string>

namespace tarnwick::test {

inline const std::string kMasterKey(64, 'a');

}  // namespace tarnwick::test
