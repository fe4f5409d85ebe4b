// MANSCDP bodies: keepalive, catalog and alarm reading, the catalog query we
// send, and the INVITE's SDP offer.
#include <gtest/gtest.h>

#include <string>

#include "rtp/sdp_parse.h"
#include "sip/manscdp.h"

namespace {

// The XML declaration and the CRLF breaks between elements must not stop the parse; root, command
// and top-level DeviceID are all read from the Notify.
TEST(Manscdp, Keepalive) {
  manscdp_message m;
  ASSERT_TRUE(manscdp_parse("<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Notify>\r\n<CmdType>Keepalive</CmdType>\r\n"
                            "<SN>43</SN>\r\n<DeviceID>34020000001320000001</DeviceID>\r\n<Status>OK</Status>\r\n"
                            "</Notify>\r\n",
                            m));
  EXPECT_EQ(m.root, "Notify");
  EXPECT_EQ(m.cmd_type, "Keepalive");
  EXPECT_EQ(m.device_id, "34020000001320000001");
  // A keepalive carries no DeviceList, so no catalog item may appear.
  EXPECT_TRUE(m.items.empty());
}

// Each row gives a body, whether the parse accepts it, and the root and CmdType it must leave
// behind: Response, Query and Notify are taken, while Control, text that is not XML and an empty
// body are refused.
TEST(Manscdp, RootsAndRefusals) {
  struct row {
    const char* body;
    bool ok;
    const char* root;
    const char* cmd;
  } rows[] = {
      {"<Response><CmdType>Catalog</CmdType></Response>", true, "Response", "Catalog"},
      {"<Query><CmdType>Keepalive</CmdType></Query>", true, "Query", "Keepalive"},
      {"<Notify><CmdType>keepalive</CmdType></Notify>", true, "Notify", "keepalive"},  // case kept
      {"<Control><CmdType>Keepalive</CmdType></Control>", false, "", ""},
      {"not xml at all", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& r : rows) {
    // A fresh message for each row: the empty root and cmd_type expected for refused rows show
    // that a refusal, even of the well-formed Control body, leaves both fields unset.
    manscdp_message m;
    EXPECT_EQ(manscdp_parse(r.body, m), r.ok) << r.body;
    EXPECT_EQ(m.root, r.root) << r.body;
    EXPECT_EQ(m.cmd_type, r.cmd) << r.body;
  }
}

// Two catalog items. The first has every child the tests read and an escaped ampersand in Name;
// the second has only DeviceID and ParentID. Every line ends in CRLF.
const char kCatalog[] =
    "<?xml version=\"1.0\"?>\r\n<Response>\r\n<CmdType>Catalog</CmdType>\r\n<SN>1</SN>\r\n"
    "<DeviceID>34020000001320000001</DeviceID>\r\n<SumNum>2</SumNum>\r\n<DeviceList Num=\"2\">\r\n"
    "<Item>\r\n<DeviceID>34020000001320000011</DeviceID>\r\n<Name>Gate &amp; Door</Name>\r\n"
    "<Manufacturer>X</Manufacturer>\r\n<Model>IPC</Model>\r\n<ParentID>34020000001320000001</ParentID>\r\n"
    "<Address>Hall</Address>\r\n<Status>ON</Status>\r\n</Item>\r\n"
    "<Item>\r\n<DeviceID>34020000001320000012</DeviceID>\r\n<ParentID>34020000001320000001</ParentID>\r\n"
    "</Item>\r\n</DeviceList>\r\n</Response>\r\n";

TEST(Manscdp, CatalogItems) {
  manscdp_message m;
  ASSERT_TRUE(manscdp_parse(kCatalog, m));
  EXPECT_EQ(m.device_id, "34020000001320000001");
  ASSERT_EQ(m.items.size(), 2u);
  // Each item is a pair: first is the ParentID the item names (here also the top-level DeviceID),
  // and second holds the item's own fields.
  EXPECT_EQ(m.items[0].first, "34020000001320000001");
  EXPECT_EQ(m.items[0].second.id, "34020000001320000011");
  // The &amp; entity comes out as a plain ampersand.
  EXPECT_EQ(m.items[0].second.name, "Gate & Door");
  EXPECT_EQ(m.items[0].second.model, "IPC");
  EXPECT_EQ(m.items[0].second.status, "ON");
  EXPECT_EQ(m.items[0].second.address, "Hall");
  // Absent children read as empty.
  EXPECT_EQ(m.items[1].second.id, "34020000001320000012");
  // Name and Status are absent from the second item.
  EXPECT_EQ(m.items[1].second.name, "");
  EXPECT_EQ(m.items[1].second.status, "");
}

TEST(Manscdp, DeviceListPlacement) {
  // Before DeviceID: not found, no channel.
  manscdp_message before;
  // The DeviceList is searched for only after the top-level DeviceID when there is one; here the
  // list comes before it, so it is never reached.
  ASSERT_TRUE(manscdp_parse("<Response><CmdType>Catalog</CmdType><DeviceList><Item><DeviceID>1</DeviceID>"
                            "<ParentID>9</ParentID></Item></DeviceList><DeviceID>9</DeviceID></Response>",
                            before));
  EXPECT_TRUE(before.items.empty());
  // Without DeviceID the list is searched from CmdType.
  manscdp_message without;
  // No top-level DeviceID, so the search starts after CmdType and finds the list.
  ASSERT_TRUE(manscdp_parse("<Response><CmdType>Catalog</CmdType><DeviceList><Item><DeviceID>1</DeviceID>"
                            "<ParentID>9</ParentID></Item></DeviceList></Response>",
                            without));
  ASSERT_EQ(without.items.size(), 1u);
  // first comes from the item's ParentID, "9", since no top-level DeviceID exists.
  EXPECT_EQ(without.items[0].first, "9");
}

TEST(Manscdp, Alarm) {
  manscdp_message m;
  // AlarmType and AlarmTypeParam sit inside the nested Info element; the other alarm fields are
  // top-level children of Notify.
  ASSERT_TRUE(manscdp_parse("<Notify><CmdType>Alarm</CmdType><SN>3</SN><DeviceID>340200</DeviceID>"
                            "<AlarmPriority>1</AlarmPriority><AlarmTime>2024-01-01T00:00:00</AlarmTime>"
                            "<AlarmMethod>5</AlarmMethod><AlarmDescription>motion</AlarmDescription>"
                            "<Info><AlarmType>2</AlarmType><AlarmTypeParam>x</AlarmTypeParam></Info></Notify>",
                            m));
  EXPECT_EQ(m.alarm.device_id, "340200");
  EXPECT_EQ(m.alarm.priority, "1");
  EXPECT_EQ(m.alarm.method, "5");
  EXPECT_EQ(m.alarm.description, "motion");
  EXPECT_EQ(m.alarm.type, "2");
  EXPECT_EQ(m.alarm.type_param, "x");
}

TEST(Manscdp, CatalogQueryBody) {
  // The outgoing query takes the SN first and the device id second.
  const std::string body = manscdp_catalog_query("1", "34020000001320000001");
  // The query is sent without an XML declaration.
  EXPECT_EQ(body.find("<?xml"), std::string::npos);
  const size_t cmd = body.find("<CmdType>Catalog</CmdType>");
  const size_t sn = body.find("<SN>1</SN>");
  const size_t id = body.find("<DeviceID>34020000001320000001</DeviceID>");
  ASSERT_NE(cmd, std::string::npos) << body;
  ASSERT_NE(sn, std::string::npos) << body;
  ASSERT_NE(id, std::string::npos) << body;
  // The three elements appear in the order CmdType, SN, DeviceID.
  EXPECT_LT(cmd, sn);
  EXPECT_LT(sn, id);
  // rfind with a start of 0 can only match at offset 0, so this checks that the body begins with
  // <Query>.
  EXPECT_EQ(body.rfind("<Query>", 0), 0u) << body;
  manscdp_message back;
  // Fed back through manscdp_parse: what the platform sends is also something it can read.
  ASSERT_TRUE(manscdp_parse(body, back));
  EXPECT_EQ(back.root, "Query");
  EXPECT_EQ(back.cmd_type, "Catalog");
}

TEST(Manscdp, DeclaredEncodingIsHonoured) {
  // "大门" in GB2312 and GB18030, and in UTF-8 when nothing is declared.
  const std::string gb("\xB4\xF3\xC3\xC5", 4);
  const std::string utf8 = "\xE5\xA4\xA7\xE9\x97\xA8";
  // The encoding name is matched regardless of case: "gb18030" in lower case converts just as
  // "GB2312" does.
  const struct {
    std::string declaration, name;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"GB2312\"?>", gb},
      {"<?xml version=\"1.0\" encoding=\"gb18030\"?>", gb},
      {"<?xml version=\"1.0\"?>", utf8},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", utf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declaration);
    const std::string body = c.declaration +
                             "\r\n<Response><CmdType>Catalog</CmdType><SN>1</SN><DeviceID>34020000001320000001</DeviceID>"
                             "<DeviceList Num=\"1\"><Item><DeviceID>34020000001320000011</DeviceID><Name>" +
                             c.name + "</Name><ParentID>34020000001320000001</ParentID></Item></DeviceList></Response>";
    manscdp_message m;
    ASSERT_TRUE(manscdp_parse(body, m));
    ASSERT_EQ(m.items.size(), 1u);
    // Every case expects the same six UTF-8 bytes: the two GB declarations convert their four-byte
    // name, and the other two pass it through unchanged.
    EXPECT_EQ(m.items[0].second.name, utf8);
  }
}

TEST(Manscdp, InviteOffer) {
  // The arguments are the channel id, the media host, the video port and the audio port.
  const std::string sdp = sip_invite_sdp("34020000001320000011", "192.168.1.10", 30002, 30004);
  // rfind at position 0 checks that the offer opens with v=, o=, s=, c= and t= in that order, with
  // the channel id in o= and the host in both o= and c=.
  EXPECT_EQ(sdp.rfind("v=0\r\no=34020000001320000011 0 0 IN IP4 192.168.1.10\r\ns=Play\r\n"
                      "c=IN IP4 192.168.1.10\r\nt=0 0\r\n", 0),
            0u)
      << sdp;
  // Video is offered on the first port with payload types 96, 97 and 98.
  EXPECT_NE(sdp.find("m=video 30002 RTP/AVP 96 97 98\r\n"), std::string::npos);
  // Audio has its own port: a device that sends it apart from the program
  // stream must not land on the video port.
  EXPECT_NE(sdp.find("m=audio 30004 RTP/AVP 0 8 102\r\n"), std::string::npos);
  // 96 maps to PS at 90 kHz; 102 maps to mpeg4-generic at 44100 Hz with two channels.
  EXPECT_NE(sdp.find("a=rtpmap:96 PS/90000\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=rtpmap:102 mpeg4-generic/44100/2\r\n"), std::string::npos);
  // Every SDP line ends in CRLF, the y= lines too.
  EXPECT_NE(sdp.find("a=recvonly\r\ny=0100000001\r\nm=audio"), std::string::npos);
  // recvonly and a y= line close the video section before m=audio. The offer ends with the audio
  // section's y= line, and "y=", ten digits and CRLF make 14 bytes.
  EXPECT_EQ(sdp.substr(sdp.size() - 14), "y=0100000002\r\n");
  // Every LF must follow a CR. at - 1 stays in range because the offer starts with "v=0", so no LF
  // can sit at offset 0.
  for (size_t at = sdp.find('\n'); at != std::string::npos; at = sdp.find('\n', at + 1)) EXPECT_EQ(sdp[at - 1], '\r');
  // A long IPv6 host is not cut short.
  const std::string wide = sip_invite_sdp("34020000001320000011", "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", 65532, 65534);
  // Even with a 38-character host and ports near the top of the range, the offer still ends with
  // its final y= line.
  EXPECT_EQ(wide.substr(wide.size() - 14), "y=0100000002\r\n");
  SdpParse parsed;
  // The SDP reader used on the media side must accept the offer, returning 0.
  EXPECT_EQ(parsed.parse(sdp), 0);
}

}  // namespace
