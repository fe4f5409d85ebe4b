// What exists before the entry runs: the file-name constants, shared by every
// subsystem, and the creation of the program's working folders.
#pragma once

#include <cstddef>

// Names without a folder: they are looked up in the working directory.
extern const wchar_t* const kApiCallFile;  // "apicall.xml"
extern const wchar_t* const kConfigFile;   // "config.xml"
extern const wchar_t* const kPolicyFile;   // "policy.xml"
extern const wchar_t* const kGb28181File;  // "gb28181.xml"
extern const wchar_t* const kIpBlackFile;  // "ipblack.xml"

// Creates "log", "ims", "vod", "tmp", "rec", "live" and "html" beside the
// executable; an existing folder counts as created, a failure is logged and
// start-up goes on.
void CreateAppDirs();

// The process-wide objects are built in one place and one order, first thing
// in main: the log object, then each entry of the list. Their function-local
// statics are destroyed in the reverse order, so the log object goes last and
// every other object may still log while it is torn down. Constructors only
// build memory objects: none starts a thread or opens a file or socket.
struct process_object {
  const char* name;
  void (*construct)();  // touches the object's instance()
};
void ConstructProcessObjects(const process_object* objects, size_t count);
template <size_t N>
void ConstructProcessObjects(const process_object (&objects)[N]) {
  ConstructProcessObjects(objects, N);
}
