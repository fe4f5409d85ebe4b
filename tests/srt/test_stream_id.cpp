// SRT stream ids of callers: resource forms, roles, query, authorisation
// target, and the refusals (malformed ids, unknown roles, unsafe names).
#include <gtest/gtest.h>

#include <string>

#include "srt/srt_manager.h"
#include "srt/stream_id.h"

namespace {

struct accepted_case {
  const char* text;
  const char* host;
  const char* resource;
  bool publisher;
  const char* role;
  const char* query;
  const char* target;
};

TEST(SrtStreamId, AcceptedForms) {
  const accepted_case cases[] = {
      {"live/cam1,m=publisher,a=1", "10.0.0.5", "10.0.0.5:9000/live/cam1", true, "publisher", "a=1",
       "/live/cam1?a=1"},
      {"/live/cam1,m=player", "192.168.1.10", "192.168.1.10:9000/live/cam1", false, "player", "", "/live/cam1"},
      {"a.b/live/cam1,r=Player", "10.0.0.5", "a.b/live/cam1", false, "Player", "", "/live/cam1"},
      {"live/cam1,m=publisher,a=1,b=2", "10.0.0.5", "10.0.0.5:9000/live/cam1", true, "publisher", "a=1&b=2",
       "/live/cam1?a=1&b=2"},
      {"live/cam1/,m=PUBLISHER", "10.0.0.5", "10.0.0.5:9000/live/cam1", true, "PUBLISHER", "", "/live/cam1"},
      // An IPv6 local address keeps its brackets so the authority stays one.
      {"live/cam1,m=player", "fe80::1", "[fe80::1]:9000/live/cam1", false, "player", "", "/live/cam1"},
      // Only the text after the first "=" is the role.
      {"live/x,key=player,,z", "10.0.0.5", "10.0.0.5:9000/live/x", false, "player", "&z", "/live/x?&z"},
      // The SRT library's key-value form: keys in any order, mode request
      // (the default) or publish, the other keys into the query.
      {"#!::r=live/cam1,m=request", "10.0.0.5", "10.0.0.5:9000/live/cam1", false, "player", "", "/live/cam1"},
      {"#!::m=publish,r=live/cam1", "10.0.0.5", "10.0.0.5:9000/live/cam1", true, "publisher", "", "/live/cam1"},
      {"#!::u=alice,r=/live/cam1,m=publish,s=k1", "10.0.0.5", "10.0.0.5:9000/live/cam1", true, "publisher",
       "u=alice&s=k1", "/live/cam1?u=alice&s=k1"},
      {"#!::r=a.b/live/cam1", "10.0.0.5", "a.b/live/cam1", false, "player", "", "/live/cam1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    srt_stream_id id;
    ASSERT_EQ(parse_srt_stream_id(c.text, c.host, "9000", id), kStreamIdOk);
    EXPECT_EQ(id.resource, c.resource);
    EXPECT_EQ(id.publisher, c.publisher);
    EXPECT_EQ(id.role, c.role);
    EXPECT_EQ(id.query, c.query);
    EXPECT_EQ(srt_auth_target(id), c.target);
  }
}

TEST(SrtStreamId, Refusals) {
  struct refused_case {
    std::string text;
    int result;
  };
  const refused_case cases[] = {
      {"live/cam1", kStreamIdMalformed},             // one field
      {"", kStreamIdMalformed},
      {"cam1,m=player", kStreamIdMalformed},         // one piece
      {"h/live/cam1/x,m=player", kStreamIdMalformed},  // four pieces
      {"x,m=viewer", kStreamIdBadRole},              // the role is judged first
      {"live/cam1,m=viewer", kStreamIdBadRole},
      {"live/cam1,player", kStreamIdBadRole},        // no "="
      {"live/cam1,m=", kStreamIdBadRole},
      {std::string("live/cam1,m=publisher\0x", 23), kStreamIdBadRole},
      // Names that would leave a folder or break a URL.
      {"live/..,m=publisher", kStreamIdMalformed},
      {"../live/x,m=publisher", kStreamIdMalformed},
      {"live//x,m=player", kStreamIdMalformed},
      {"live/a b,m=player", kStreamIdMalformed},
      {"live/a?b=1,m=player", kStreamIdMalformed},
      {std::string("live/a\x01,m=player"), kStreamIdMalformed},
      {std::string("li\\ve/a,m=player"), kStreamIdMalformed},
      {"live/" + std::string(1100, 'a') + ",m=player", kStreamIdMalformed},
      {"#!::m=publish", kStreamIdMalformed},                  // no resource
      {"#!::r=live/a,r=live/b,m=publish", kStreamIdMalformed},  // two resources
      {"#!::r=live/a,m=bidirectional", kStreamIdBadRole},
      {"#!::r=live/a,m=publish,junk", kStreamIdMalformed},
      {"#!::r=live/a,u=a b", kStreamIdMalformed},
      {"#!::r=live/../x,m=publish", kStreamIdMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    srt_stream_id id;
    EXPECT_EQ(parse_srt_stream_id(c.text, "10.0.0.5", "9000", id), c.result);
  }
  srt_stream_id id;
  // A two-piece resource needs the local address.
  EXPECT_EQ(parse_srt_stream_id("live/cam1,m=player", "", "", id), kStreamIdMalformed);
}

TEST(SrtStreamId, StreamKeys) {
  struct key_case {
    const char* url;
    bool ok;
    const char* key;
  };
  const key_case cases[] = {
      {"srt://10.0.0.5:9000/live/cam1", true, "live/cam1"},
      {"srt://h/live/cam1?a=1", true, "live/cam1"},
      {"rtmp://h/live/cam1", false, ""},
      {"srt://h", false, ""},
      {"srt://h/", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string key;
    EXPECT_EQ(srtStreamKey(c.url, key), c.ok);
    EXPECT_EQ(key, c.key);
  }
}

}  // namespace
