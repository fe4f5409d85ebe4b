#include "net/tls_config.h"

#include <exception>

#include "foundation/log.h"
#include "foundation/string_util.h"
#include "foundation/xml_doc.h"

namespace Brennick {

namespace {

// Each element is looked up from the start of the section, so their order in
// the file does not matter.
void read_path(CXmlDoc& doc, const wchar_t* name, std::string& out) {
  doc.rewind();
  if (!doc.find_element(name)) return;
  try {
    out = wideToNarrow(doc.get_text());
  } catch (const std::exception& error) {
    // A path that cannot be converted names no file we could open.
    LogInfo("ssl config %ls unreadable: %s", name, error.what());
    out.clear();
  }
}

}  // namespace

bool load_ssl_config(const std::wstring& file, ssl_config& config) {
  config = ssl_config{};
  CXmlDoc doc;
  doc.load_file(file);  // whatever could be parsed is used
  doc.rewind();
  if (!doc.find_element(L"config") || !doc.enter_element()) {
    LogInfo("Load config has been failed!");
    return false;
  }
  doc.rewind();
  if (!doc.find_element(L"ssl") || !doc.enter_element()) return true;
  read_path(doc, L"serverca", config.serverca);
  read_path(doc, L"serverkey", config.serverkey);
  read_path(doc, L"servercert", config.servercert);
  read_path(doc, L"clientca", config.clientca);
  read_path(doc, L"clientkey", config.clientkey);
  read_path(doc, L"clientcert", config.clientcert);
  return true;
}

}  // namespace Brennick
