// Percent-coding of URL text and the small splitting helpers the HTTP layer
// (and RTSP, uploads, recordings) are built from. Pure functions over byte
// strings, except substr_after and list_contains, which work on wide text.
#pragma once

#include <string>
#include <vector>

// Every byte outside 0-9 A-Z a-z "/" "." becomes "%XX" (upper-case hex).
std::string url_encode(const std::string& text);

// Percent-decodes the text and returns it in the narrow code page (UTF-8 on
// this platform). Decoded bytes that are not well-formed UTF-8 make the whole
// result empty; a decoded NUL ends the text, as with every code-page
// conversion. A "%" with fewer than two characters after it is kept as is.
std::string url_decode(const std::string& text);

// Only the percent-decoding step of url_decode: raw bytes, no UTF-8 check and
// no cut at NUL. Used to look at what a peer really sent.
std::string percent_decode_bytes(const std::string& text);

// Encoders for building an outgoing request target from decoded pieces, so
// that whatever a piece holds ("?", "&", "#", blanks, CR/LF) travels as data.
// A path keeps "/" and the RFC 3986 unreserved characters; a query name or
// value keeps only the unreserved characters.
std::string url_encode_path(const std::string& path);
std::string url_encode_component(const std::string& text);

// True when the text holds a byte below 0x20 or the byte 0x7F.
bool has_control_characters(const std::string& text);

// A lower-cased copy; the argument is left unchanged.
std::string to_lower_copy(const std::string& text);

// Splits at the first separator. False (outputs untouched) when the text or
// the separator is empty or the separator does not occur.
bool split_once(const std::string& text, const std::string& separator, std::string& head,
                std::string& tail);

// Appends the pieces between separators: a separator at the very start is
// skipped once, adjacent separators give an empty piece, a trailing separator
// adds nothing. The separator must not be empty.
void split_string(const std::string& text, const std::string& separator,
                  std::vector<std::string>& out);

// The same scan as split_string, into a new list; with max_parts above 0 the
// rest of the text becomes the last piece once max_parts - 1 pieces exist.
std::vector<std::string> split_string_n(const std::string& text, const std::string& separator,
                                        int max_parts);

// The part before the first separator; empty when it does not occur.
std::string substr_before(const std::string& text, const std::string& separator);

// The part after the first separator; empty when it does not occur.
std::wstring substr_after(const std::wstring& text, const std::wstring& separator);

// True when one of the list's pieces (cut at each separator, the last one
// included) equals item exactly; an empty item matches an empty piece.
bool list_contains(const std::wstring& list, const std::wstring& separator,
                   const std::wstring& item);

bool starts_with(const std::string& text, const std::string& prefix);

// True when every byte is a decimal digit (an empty text is true).
bool all_digits(const std::string& text);
