#pragma once
// The request-entry table shared by the in-process and the through-the-server router tests: a route
// table of probes and failing endpoints, and the (method, target, key) -> (status, body) cases.
#include <string>
#include <vector>

#include "api/RouteTable.hpp"

namespace tarnwick::test {

enum class Key { none, master, phone, wrong };

struct RouterCase {
  std::string method;
  std::string target;
  Key key;
  int status;
  std::string body;
  std::string requestBody = "";
};

// A probe answers "<identity> <path> <query k=v;...> <number of components>" as text/plain, so a
// row shows what reached the endpoint.
std::shared_ptr<const RouteTable> probeTable();
std::vector<RouterCase> routerCases();

}  // namespace tarnwick::test
