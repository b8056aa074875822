#pragma once
// The moment the usage tests take as now, so that ages and windows come out the same on every run.
#include "base/Date.hpp"

namespace tarnwick::test {

inline const Date kNow = Date::fromSeconds(1'800'000'000);

}  // namespace tarnwick::test
