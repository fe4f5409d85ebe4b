// The WebRTC-over-TCP listener as the HTTP service starts it: each
// connection's first STUN request is bound, by its USERNAME, to the peer
// connection that registered that ICE user.
#pragma once

#include <cstdint>
#include <string>

std::wstring start_rtc_tcp_server(const std::string& ip, uint16_t port, int threads);
void stop_rtc_tcp_server();
// The listening port, 0 when stopped (tests).
uint16_t rtc_tcp_server_port();
