// The Binding request a controlling browser sends, signed with the server's
// password, for tests that talk to the server's ICE over a socket.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "rtc/stun_message.h"

namespace test_support {

inline constexpr uint8_t stun_test_transaction[stun_transaction_id_size] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

struct stun_request_options {
  uint16_t msg_class = stun_class_request;
  bool use_candidate = false;
};

inline std::string stun_binding_request(const std::string& username, const std::string& password,
                                        const stun_request_options& options = {}) {
  stun_message m;
  m.msg_class = options.msg_class;
  m.method = stun_method_binding;
  m.transaction_id = stun_test_transaction;
  m.username = username;
  m.priority = 0x6E7F1EFF;
  m.use_candidate = options.use_candidate;
  m.ice_controlling = 0x1122334455667788ull;
  m.password = password;
  uint8_t buffer[stun_buffer_size] = {};
  m.build(buffer, sizeof(buffer));
  EXPECT_NE(m.length, 0u);
  return std::string(reinterpret_cast<char*>(buffer), m.length);
}

}  // namespace test_support
