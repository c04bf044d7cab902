// The controller's start-up values for a program on loopback: advertised and bound on
// 127.0.0.1, the port chosen by the system.
#pragma once

#include <boost/asio/ip/address.hpp>

#include "app/app.hpp"

namespace corvane::test {

inline AppConfig loopback_app_config() {
  AppConfig config;
  config.advertise_ip = "127.0.0.1";
  config.bind = {boost::asio::ip::make_address("127.0.0.1"), 0};
  return config;
}

}  // namespace corvane::test
