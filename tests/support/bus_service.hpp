#pragma once
// What the tests' fake D-Bus services share: a connection of their own to a bus, a filter that
// sees every message before GDBus does (so no main loop is needed), and a well-known name.
#include <string>

#include <gio/gio.h>

#include "util/result.hpp"

namespace velmora::testing {

// Connects to the bus at `address`, adds the filter, then takes `name` (not queued). The caller
// closes and unrefs the connection.
Result<GDBusConnection*> open_bus_service(const std::string& address, const char* name,
                                          GDBusMessageFilterFunction filter, gpointer data);

}  // namespace velmora::testing
