// The in-memory side of a multipart upload: the boundary of the request's
// "Content-Type" and the storing of every file part of a body that fitted in
// memory (spooled bodies go through multipart_save).
#pragma once

#include <string>

// The text after the first "boundary=", without surrounding double quotes.
// A ";" ends it: RFC 2046 boundaries never contain one, and a parameter
// after the boundary is not part of it.
std::string multipart_boundary_of(const std::string& content_type);

// Stores each file part of body under root + folder (the request path).
// Results:
//   0    names lists every stored file ("name\r\n" each, in part order); it
//        may be empty when no part was stored.
//   2003 the body has no parts.
//   2018 a part's target file cannot be derived (no "filename=", an unsafe
//        name or folder, or the folder cannot be created); processing stops
//        there and the parts stored before stay stored.
// A part whose file cannot be written is removed again and not listed.
int store_upload_parts(const std::wstring& root, const std::string& folder, const std::string& body,
                       const std::string& boundary, std::string& names);
