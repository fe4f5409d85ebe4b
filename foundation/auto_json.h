// AutoJson: parses one JSON text and owns the resulting document and the
// reader that made it. One result convention for every JSON body: 0 parsed,
// 1001 empty text, 110 not valid JSON. Writing JSON uses the library directly.
#pragma once

#include <string>

namespace Json {
class Value;
class CharReader;
}  // namespace Json

class AutoJson {
 public:
  enum { kOk = 0, kInvalid = 110, kEmpty = 1001 };

  AutoJson() = default;
  AutoJson(const AutoJson&) = delete;
  AutoJson& operator=(const AutoJson&) = delete;
  virtual ~AutoJson();

  // After 0, root holds the document (a later parse replaces it). After 110
  // root and reader are null; after 1001 nothing has changed.
  int parse(const std::string& text);

  Json::Value* root = nullptr;
  Json::CharReader* reader = nullptr;

 private:
  void release();
};
