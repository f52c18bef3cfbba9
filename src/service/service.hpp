#pragma once
// `service install|uninstall|status`: the dashboard as a per-user service started at login.
#include <cstdint>
#include <string>

#include "platform/service.hpp"

namespace kv::service {

std::string format_service_status(const platform::ServiceState& s, const std::string& file, const std::string& logs);

int run_service_install(std::uint16_t port);
int run_service_uninstall();
int run_service_status();

}  // namespace kv::service
