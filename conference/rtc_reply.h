// Small pieces the signalling command handlers share: result codes, the
// reply skeleton, the request copy that replies echo, and the checks of
// names that become file names.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace rtc_reply {

constexpr int kAuthRefused = 2004;
constexpr int kNotLoggedIn = 2006;
constexpr int kNotFound = 2008;
constexpr int kRoomLimit = 2009;
constexpr int kInvalidArgument = 2015;
constexpr int kNoSuchRoom = 2017;
constexpr int kDatabaseFailed = 2018;
constexpr int kAlreadyExists = 2021;

// Group, book and friend-group names are at most 127 bytes.
constexpr size_t kMaxGroupName = 128;

// {"msg": word}.
Json::Value make(const char* word);
// The request's data with its "msg" member taken out (replies echo it).
Json::Value without_msg(const Json::Value& data);
// A name that becomes one file name: valid UTF-8, no separator, no "..",
// no control character or NUL.
bool is_safe_file_name(const std::string& name);
// A relative folder path under a root: "/"-separated segments, none of them
// "..", no backslash, no control character or NUL, valid UTF-8.
bool is_safe_relative_path(const std::string& path);
// Leading decimal integer of a text (blanks and a sign allowed), clamped
// to 32 bits; 0 when the text does not start with a number.
int32_t leading_int32(const std::string& text);

}  // namespace rtc_reply
