#pragma once
// The families of routes in the standard table, one line each: X(Inbox) stands for the function
// void addInboxRoutes(RouteTable&) written in src/api/InboxRoutes.cpp (see RouteTable.hpp).
#define TARNWICK_ROUTE_FAMILIES(X) \
  X(Inbox)                         \
  X(Presence)                      \
  X(Pairing)                       \
  X(Device)                        \
  X(Health)
