// The signalling tests' in-memory connections and the manager fixture: a
// manager on a fresh "ims.db" in a scratch folder, with the close hook
// installed as the service's start installs it.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conference/conference_test_util.h"
#include "conference/rtc_manager.h"
#include "http/websocket.h"

namespace conference_test {

// A signalling connection whose sent frames are decoded back into texts.
class Client {
 public:
  Client() : ws(std::make_unique<WebSocketHandler>()) {
    ws->send_callback = [this](const std::string& frame) {
      std::lock_guard<std::mutex> guard(lock_);
      size_t consumed = 0;
      parser_.feed(frame.data(), frame.size(), consumed);
      ws_package package;
      while (parser_.pop(package) == 0) texts_.push_back(package.payload);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    out.swap(texts_);
    return out;
  }
  // Messages as parsed JSON.
  std::vector<Json::Value> take_json() {
    std::vector<Json::Value> out;
    for (const std::string& text : take()) {
      Json::Value value;
      Json::Reader().parse(text, value);
      out.push_back(value);
    }
    return out;
  }
  // Destroys the handler, which runs the close hook of a logged-in one.
  void close() { ws.reset(); }

  std::unique_ptr<WebSocketHandler> ws;

 private:
  std::mutex lock_;
  WebSocketParse parser_;
  std::vector<std::string> texts_;
};

inline std::string json_text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

class RtcManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = std::make_unique<RtcManager>();
    manager->database_path = dir.file("ims.db");
    manager->ice_path = dir.file("ice_server.json");
    ASSERT_TRUE(manager->db.open(manager->database_path));
    ASSERT_TRUE(manager->db.createTables());
    // What init installs, without the crypto and file start-up.
    WebSocketHandler::set_close_callback([this](WebSocketHandler& ws) { manager->on_close(ws); });
  }
  void TearDown() override { WebSocketHandler::set_close_callback(nullptr); }

  // Sends one message and returns every text the connection got for it.
  std::vector<std::string> send(Client& client, const std::string& text, int* result = nullptr) {
    const int r = manager->on_message(*client.ws, text);
    if (result) *result = r;
    return client.take();
  }
  Json::Value send_one(Client& client, const std::string& text) {
    const auto texts = send(client, text);
    EXPECT_EQ(texts.size(), 1u) << text;
    Json::Value value;
    if (!texts.empty()) Json::Reader().parse(texts.back(), value);
    return value;
  }
  uint32_t register_user(Client& client, const std::string& name, const std::string& pwd) {
    Json::Value request;
    request["msg"] = "register";
    request["data"]["name"] = name;
    request["data"]["pwd"] = pwd;
    request["data"]["sex"] = 1;
    request["data"]["mobile"] = "555";
    const Json::Value reply = send_one(client, json_text(request));
    EXPECT_EQ(reply["code"].asString(), "0");
    return reply["data"]["id"].asUInt();
  }
  std::vector<Json::Value> login(Client& client, uint32_t id, const std::string& proof) {
    Json::Value request;
    request["msg"] = "login";
    request["data"]["id"] = id;
    request["data"]["password"] = proof;
    manager->on_message(*client.ws, json_text(request));
    return client.take_json();
  }
  // A user that is logged out again, ready to log in elsewhere.
  uint32_t registered_offline(const std::string& name, const std::string& pwd) {
    Client c;
    const uint32_t id = register_user(c, name, pwd);
    c.close();
    return id;
  }

  TempDir dir;
  std::unique_ptr<RtcManager> manager;
};

}  // namespace conference_test
