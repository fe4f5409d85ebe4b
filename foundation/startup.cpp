/*
 * Defines the shared configuration file names and the start-up steps that create the working
 * folders and build the process objects in a fixed order.
 */
#include "foundation/startup.h"

#include "foundation/file_util.h"
#include "foundation/log.h"

const wchar_t* const kApiCallFile = L"apicall.xml";
const wchar_t* const kConfigFile = L"config.xml";
const wchar_t* const kPolicyFile = L"policy.xml";
const wchar_t* const kGb28181File = L"gb28181.xml";
const wchar_t* const kIpBlackFile = L"ipblack.xml";

void CreateAppDirs() {
  const std::wstring base = getModuleDir(true);
  for (const wchar_t* name : {L"log", L"ims", L"vod", L"tmp", L"rec", L"live", L"html"}) createDirectory(base + name);
}

void ConstructProcessObjects(const process_object* objects, size_t count) {
  Brennick::CLogFile::instance();
  for (size_t i = 0; i < count; ++i) objects[i].construct();
}
