// What exists before the entry runs: the file-name constants, shared by every
// subsystem, and the creation of the program's working folders.
#pragma once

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
