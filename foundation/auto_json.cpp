#include "foundation/auto_json.h"

#include <json/json.h>

#include <new>

#include "foundation/log.h"

AutoJson::~AutoJson() { release(); }

void AutoJson::release() {
  delete root;
  root = nullptr;
  delete reader;
  reader = nullptr;
}

int AutoJson::parse(const std::string& text) {
  if (text.empty()) return kEmpty;
  Json::CharReaderBuilder builder;
  if (!reader) reader = builder.newCharReader();
  if (!root) root = new (std::nothrow) Json::Value();
  // Without a root there is nothing to parse into.
  if (!reader || !root) {
    release();
    return kInvalid;
  }
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), root, &errors);
  } catch (const Json::Exception& e) {
    // A body nested deeper than the reader's stack limit raises a runtime
    // error: it is bad input like any other, not a reason to unwind a worker.
    LogInfo("parse json failed(%s)", e.what());
    parsed = false;
  }
  if (parsed && errors.empty()) return kOk;
  release();
  return kInvalid;
}
